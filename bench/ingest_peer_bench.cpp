// The collector's ingest beside a peer: the plainest durable server (ingest_peer.py: asyncio,
// one writer thread committing everything queued in one transaction, SQLite WAL with
// synchronous=FULL, 200 after COMMIT), posted the same reports by the same clients at 10, 100 and
// 1,000 connections. The peer runs in a process of its own, whose CPU time is read from /proc.
#include "IngestClients.h"

#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kReportsPerIteration = 20000;

/** The peer serving a database in @p dir until destroyed; port() is -1 if it did not start. */
class PeerProcess
{
public:
    explicit PeerProcess(const std::string& database)
    {
        int fromChild[2];
        if (pipe(fromChild) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fromChild[1], STDOUT_FILENO);
            close(fromChild[0]);
            execlp("python3", "python3", ORBEL_INGEST_PEER, database.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fromChild[1]);
        FILE* out = fdopen(fromChild[0], "r");
        if (out && std::fscanf(out, "port %d", &m_port) != 1)
            m_port = -1;
        if (out)
            std::fclose(out);
    }
    ~PeerProcess()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int port() const { return m_port; }

    /** Bytes the peer has had written to storage so far. */
    double writtenBytes() const { return storageWrittenBytes(std::to_string(m_pid)); }

    /** User and system CPU seconds of the peer's threads so far. */
    double cpuSeconds() const
    {
        std::ifstream file("/proc/" + std::to_string(m_pid) + "/stat");
        std::string line;
        std::getline(file, line);
        // The command name may hold spaces; the fields after it are plain numbers.
        const size_t nameEnd = line.rfind(')');
        if (nameEnd == std::string::npos)
            return 0;
        std::istringstream fields(line.substr(nameEnd + 2));
        std::string field;
        long long ticks = 0;
        for (int i = 0; i < 13 && fields >> field; ++i) {
            if (i == 11 || i == 12) // utime, stime
                ticks += std::atoll(field.c_str());
        }
        return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

private:
    pid_t m_pid = -1;
    int m_port = -1;
};

void BM_IngestPeer(benchmark::State& state)
{
    QTemporaryDir dir;
    PeerProcess peer(dir.filePath(QStringLiteral("peer.db")).toStdString());
    if (peer.port() <= 0) {
        state.SkipWithError("the peer did not start (python3 with its sqlite3 module needed)");
        return;
    }
    Clients clients({peer.port()}, static_cast<int>(state.range(0)), kReportsPerIteration);
    const double peerBefore = peer.cpuSeconds();
    const double writtenBefore = peer.writtenBytes();
    for (auto _ : state) {
        if (!clients.postAll()) {
            state.SkipWithError("a report was not answered 2xx");
            break;
        }
    }
    const double reports = static_cast<double>(state.iterations()) * kReportsPerIteration;
    state.counters["client_cpu_us"] = clients.cpuSeconds() * 1e6 / reports;
    state.counters["server_cpu_us"] = (peer.cpuSeconds() - peerBefore) * 1e6 / reports;
    state.counters["written_kB"] = (peer.writtenBytes() - writtenBefore) / 1024 / reports;
    state.SetItemsProcessed(state.iterations() * kReportsPerIteration);
}

} // namespace

BENCHMARK(BM_IngestPeer)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
