// The CPU a host spends at start draining its spool over HTTPS: each iteration is a fresh
// host process (start_drain_child.cpp) with a spool of reports, trusting the test CA through
// a bundle made of the system's bundle plus the test CA, as a host whose collector's CA was
// added to the system store loads it. The pool's ten threads are measured next to one thread,
// whose cost is the floor: the same transfers on one connection.
#include "BenchSupport.h"

#include "support/LoopbackServer.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kBodyBytes = 1024;
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

struct StartFiles
{
    QTemporaryDir dir;
    std::string cert;
    std::string key;
    std::string bundle;
    bool ok = false;

    StartFiles()
    {
        if (!makeTestCertificate(dir.path().toStdString(), &cert, &key))
            return;
        bundle = dir.path().toStdString() + "/system-plus-test-ca.pem";
        QFile system(QString::fromLatin1(kSystemBundle));
        QFile test(QString::fromStdString(cert));
        QFile out(QString::fromStdString(bundle));
        if (!system.open(QIODevice::ReadOnly) || !test.open(QIODevice::ReadOnly)
            || !out.open(QIODevice::WriteOnly))
            return;
        out.write(system.readAll());
        out.write("\n");
        out.write(test.readAll());
        ok = out.flush();
    }
};

StartFiles& startFiles()
{
    static StartFiles files;
    return files;
}

double seconds(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Runs one host start to its end; returns its user + system CPU seconds, or -1 and what went
// wrong in @p failure.
double runChild(const std::vector<std::string>& arguments, std::string* failure)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        *failure = "cannot start the host process";
        return -1;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *failure = WIFSIGNALED(status)
                       ? "the host process died of signal " + std::to_string(WTERMSIG(status))
                       : "the host process failed";
        return -1;
    }
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_HttpsStartDrain(benchmark::State& state)
{
    if (!startFiles().ok) {
        state.SkipWithError("openssl could not make a test certificate and its bundle");
        return;
    }
    const int reports = static_cast<int>(state.range(0));
    const std::string threads = std::to_string(state.range(1));
    LoopbackServer server(LoopbackServer::KeepAlive::On, startFiles().cert, startFiles().key);
    server.setRecording(false);
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir spool;
        writeSpoolFiles(spool.path(), reports, kBodyBytes);
        const int before = server.requestCount();
        state.ResumeTiming();
        std::string failure;
        const double used = runChild({ORBEL_START_DRAIN_CHILD, server.url().toStdString(),
                                      spool.path().toStdString(), startFiles().bundle, threads},
                                     &failure);
        if (used < 0) {
            state.SkipWithError(failure.c_str());
            return;
        }
        cpu += used;
        if (server.requestCount() - before != reports) {
            state.SkipWithError("not every report was delivered");
            return;
        }
    }
    state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * reports);
}

BENCHMARK(BM_HttpsStartDrain)
    ->ArgNames({"reports", "threads"})
    ->Args({300, 10})
    ->Args({300, 1})
    ->Args({3000, 10})
    ->Args({3000, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
