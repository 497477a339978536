// What the host's thread pays: reportInfo against the bare system calls of the same spool
// write, and reportStartup against a bare listing of the same directory.
#include "BenchSupport.h"

#include "delivery/FailureBreaker.h"
#include "delivery/KestDeviceReportPrivate.h"
#include "delivery/ReportBody.h"
#include "delivery/Spool.h"
#include "support/LoopbackServer.h"
#include "support/TestSupport.h"

#include <OrbelReport.h>

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThreadPool>

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSpoolWrites = 3000;

// Qt 5's waitForDone() also ends every pool thread, so the next start() would pay for a new
// thread; polling keeps the threads alive and idle, as in a host between two reports. It
// yields rather than sleeps: a sleep would let the processor go idle, and the next call would
// then be timed after a gap that its floor, whose runnable ends at once, never has.
void waitUntilPoolIdle()
{
    while (QThreadPool::globalInstance()->activeThreadCount() > 0)
        std::this_thread::yield();
}

// Every round of a host-thread benchmark and of its floor ends the same way, untimed: the pool
// goes idle, then the thread waits the given gap before the next call. How long the machine
// has been idle changes what the same system calls cost (caches, idle processors, a woken
// pool thread), so a measured call and its floor are only compared at the same gap: 0 is
// back to back, 1 ms is a host that reports now and then.
void endRound(benchmark::State& state, int64_t gapMicroseconds)
{
    state.PauseTiming();
    waitUntilPoolIdle();
    if (gapMicroseconds > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(gapMicroseconds));
    state.ResumeTiming();
}

class NothingToDo : public QRunnable
{
public:
    void run() override {}
};

// The spool file is synced in the report's pool job (range 2 = 0, as the library does), or on the
// host's thread around the rename (1): what that choice would cost the host.
void BM_ReportInfo(benchmark::State& state)
{
    KestDeviceReportPrivate::setSyncOnHostThread(state.range(2) != 0);
    QTemporaryDir spool;
    OrbelReport* reporter = OrbelReport::instanse();
    // Jobs against a port where nothing listens give up at once (after three failures they skip
    // their transfer), so the pool threads hardly compete with the thread being measured.
    reporter->reportInitialize(closedLoopbackUrl(), spool.path());
    const QMap<QString, QString> report = statusReport(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        reporter->reportInfo(report);
        endRound(state, state.range(1));
    }
    OrbelReport::release();
    KestDeviceReportPrivate::setSyncOnHostThread(false);
    state.counters["items"] = report.size();
    state.counters["bytes"] = OrbelDelivery::encodeReportBody(report).size();
}
// Arguments: products in the report (1, 5 or 20: 206 B, 780 B, 3 KB), gap between rounds in us,
// syncs on the host's thread (1) or in the job (0).
BENCHMARK(BM_ReportInfo)
    ->ArgsProduct({{1, 5, 20}, {0, 1000}, {0, 1}})
    ->Iterations(kSpoolWrites)
    ->Unit(benchmark::kMicrosecond);

// The floor: open, write, close and rename of the same bytes into the same kind of directory,
// and, in its second form, the hand-off of one runnable to the idle global pool that must
// follow, since the job posts from a pool thread.
void spoolWriteFloor(benchmark::State& state, bool handOff, bool sync = false)
{
    QTemporaryDir spool;
    QThreadPool::globalInstance()->setMaxThreadCount(10);
    const QByteArray body
        = OrbelDelivery::encodeReportBody(statusReport(static_cast<int>(state.range(0))));
    const std::string dir = spool.path().toStdString();
    ::mkdir((dir + "/.partial").c_str(), 0755);
    std::vector<std::string> partial, final;
    for (int i = 0; i < kSpoolWrites; ++i) {
        const std::string name
            = "{" + std::to_string(100000000 + i) + "-0000-4000-8000-000000000000}.report";
        partial.push_back(dir + "/.partial/" + name);
        final.push_back(dir + "/" + name);
    }
    size_t i = 0;
    for (auto _ : state) {
        const int fd = ::open(partial[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        benchmark::DoNotOptimize(::write(fd, body.constData(), body.size()));
        if (sync)
            ::fdatasync(fd);
        ::close(fd);
        ::rename(partial[i].c_str(), final[i].c_str());
        if (sync) {
            const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::fsync(folder);
            ::close(folder);
        }
        if (handOff)
            QThreadPool::globalInstance()->start(new NothingToDo, 0);
        ++i;
        endRound(state, state.range(1));
    }
    state.counters["bytes"] = body.size();
}

void BM_SpoolWriteFloor(benchmark::State& state)
{
    spoolWriteFloor(state, false);
}
void BM_SpoolWriteHandoffFloor(benchmark::State& state)
{
    spoolWriteFloor(state, true);
}
void BM_SpoolWriteSyncFloor(benchmark::State& state)
{
    spoolWriteFloor(state, false, true);
}
BENCHMARK(BM_SpoolWriteFloor)
    ->ArgsProduct({{1, 5, 20}, {0, 1000}})
    ->Iterations(kSpoolWrites)
    ->Unit(benchmark::kMicrosecond);
// The same with fdatasync of the file before the rename and fsync of the folder after it.
BENCHMARK(BM_SpoolWriteSyncFloor)
    ->ArgsProduct({{1, 5, 20}, {0, 1000}})
    ->Iterations(kSpoolWrites)
    ->Unit(benchmark::kMicrosecond);

// The spool write alone, as the library makes it, with its syncs (1) and without (0).
void BM_SpoolWrite(benchmark::State& state)
{
    const OrbelDelivery::WriteSync sync
        = state.range(1) != 0 ? OrbelDelivery::WriteSync::Now : OrbelDelivery::WriteSync::Later;
    QTemporaryDir dir;
    const OrbelDelivery::Spool spool(dir.path());
    const QByteArray body
        = OrbelDelivery::encodeReportBody(statusReport(static_cast<int>(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(
            spool.write(OrbelDelivery::Spool::reportNameFor(body), body, nullptr, nullptr, sync));
    state.counters["bytes"] = body.size();
}
BENCHMARK(BM_SpoolWrite)
    ->ArgsProduct({{1, 20}, {1, 0}})
    ->Iterations(kSpoolWrites)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpoolWriteHandoffFloor)
    ->ArgsProduct({{1, 5, 20}, {0, 1000}})
    ->Iterations(kSpoolWrites)
    ->Unit(benchmark::kMicrosecond);

// Against a healthy server, as at a normal start-up: the pool threads are busy posting while
// the host's thread lists the rest. The files, named as the library names them, are written
// again before each round.
void BM_ReportStartup(benchmark::State& state)
{
    const int files = static_cast<int>(state.range(0));
    QTemporaryDir spool;
    LoopbackServer server(LoopbackServer::KeepAlive::On);
    server.setRecording(false);
    OrbelDelivery::FailureBreaker::forgetAll(); // forget the unreachable benchmarks
    OrbelReport* reporter = OrbelReport::instanse();
    reporter->reportInitialize(server.url(), spool.path());
    for (auto _ : state) {
        state.PauseTiming();
        QThreadPool::globalInstance()->waitForDone();
        writeReportFiles(spool.path(), files, 1024);
        state.ResumeTiming();
        reporter->reportStartup(QStringLiteral("*.report"));
    }
    QThreadPool::globalInstance()->waitForDone();
    OrbelReport::release();
}
BENCHMARK(BM_ReportStartup)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The floor: readdir and stat of every entry, which any listing sorted by time needs.
void BM_ListingFloor(benchmark::State& state)
{
    QTemporaryDir spool;
    writeReportFiles(spool.path(), static_cast<int>(state.range(0)), 1024);
    const std::string dir = spool.path().toStdString();
    for (auto _ : state) {
        DIR* listing = ::opendir(dir.c_str());
        std::vector<std::pair<std::string, long>> entries;
        while (dirent* entry = ::readdir(listing)) {
            struct stat info
            {
            };
            if (::fstatat(::dirfd(listing), entry->d_name, &info, 0) == 0 && S_ISREG(info.st_mode))
                entries.emplace_back(entry->d_name, info.st_mtim.tv_sec);
        }
        ::closedir(listing);
        benchmark::DoNotOptimize(entries.data());
    }
}
BENCHMARK(BM_ListingFloor)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Peak memory of a whole replay and drain: it must not grow with the size of the files.
void BM_ReplayPeakMemory(benchmark::State& state)
{
    LoopbackServer server(LoopbackServer::KeepAlive::On);
    server.setRecording(false);
    OrbelDelivery::FailureBreaker::forgetAll(); // forget the unreachable benchmarks
    OrbelReport* reporter = OrbelReport::instanse();
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir spool;
        writeReportFiles(spool.path(), static_cast<int>(state.range(0)),
                         static_cast<int>(state.range(1)));
        reporter->reportInitialize(server.url(), spool.path());
        resetPeakMemory();
        const long before = peakResidentKilobytes();
        state.ResumeTiming();
        reporter->reportStartup(QStringLiteral("*.report"));
        QThreadPool::globalInstance()->waitForDone();
        state.counters["peak_growth_kB"] = peakResidentKilobytes() - before;
        state.counters["spool_kB"] = state.range(0) * state.range(1) / 1024.0;
    }
    OrbelReport::release();
}
BENCHMARK(BM_ReplayPeakMemory)
    ->Args({1000, 1024})
    ->Args({10000, 1024})
    ->Args({10000, 16384})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
