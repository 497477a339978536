// Many idle keep-alive connections held by the event-loop HTTP server at once, while a fresh
// client posts: the server's threads and resident memory, and the posts' latency next to the
// same posts with no idle connection (the floor), in one run. The server runs in a process of its
// own (orbel_http_idle_server); ORBEL_BENCH_HTTP_SERVER names another server program to measure
// the same way (it must print its port and serve POST on any path and GET /ping).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPosts = 2000;
// Caps how many connections wait for their ping's answer at one time, so 10000 idle connections
// open in 20 rounds of 500.
constexpr int kConnectBatch = 500;
// Generous for loopback; it only bounds a run that goes wrong.
constexpr auto kPhaseBound = std::chrono::seconds(60);
constexpr int kIdleSeconds = 120; // the server keeps the idle connections for the whole run

/** The server process, its port, ended when this goes. */
class ServerProcess
{
public:
    // Starts the program with its stdin and stdout on pipes and blocks until it prints its port.
    // Failure at any step (pipe, fork, exec, a child that exits early or prints no number) leaves
    // port() at -1, which the caller must check before it connects.
    explicit ServerProcess(const std::string& program)
    {
        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            // The child must drop its copy of the write end of its own stdin. While it held one,
            // the parent's close would never reach it as end of file, and the server would not
            // stop.
            close(toChild[1]);
            close(fromChild[0]);
            const std::string idle = std::to_string(kIdleSeconds);
            execl(program.c_str(), program.c_str(), idle.c_str(), static_cast<char*>(nullptr));
            // Reached when exec fails. _exit skips the stdio buffers and exit handlers copied from
            // the parent, and the closing pipe gives the parent end of file in place of a port.
            _exit(127);
        }
        // The parent gives up the child's ends before it reads. With fromChild[1] still open here,
        // fscanf would block for good on a child that died without printing.
        close(toChild[0]);
        close(fromChild[1]);
        m_stdin = toChild[1];
        FILE* out = fdopen(fromChild[0], "r");
        if (out && std::fscanf(out, "%d", &m_port) != 1)
            m_port = -1;
        if (out)
            std::fclose(out);
    }
    // Closing the pipe is the request to stop, since the server serves until its stdin ends. It
    // then has about 5 s (100 waits of 50 ms) to exit before SIGKILL, and waitpid reaps it either
    // way, so no zombie outlives the object.
    ~ServerProcess()
    {
        if (m_stdin >= 0)
            close(m_stdin);
        if (m_pid <= 0)
            return;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    // A copy would close the same pipe and wait for the same child a second time.
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return m_port; }

    /** A field of /proc/PID/status ("VmRSS", "Threads"), as a number. */
    long status(const std::string& field) const
    {
        std::ifstream file("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        // Matching the name with its colon from the start of the line keeps a longer field name
        // from matching. atol skips the blanks after the colon and stops at the unit, so "VmRSS:
        // 5120 kB" gives 5120; an absent field or a process that has gone gives -1.
        while (std::getline(file, line))
            if (line.compare(0, field.size() + 1, field + ":") == 0)
                return std::atol(line.c_str() + field.size() + 1);
        return -1;
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_port = -1;
};

// Returns a connected loopback socket that the caller must close, or -1 with nothing left open.
int connectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    const int yes = 1;
    // Without this, Nagle's algorithm could hold back a small segment until an earlier one is
    // acknowledged, and that wait would show up in the latencies.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

bool sendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the server into a false result; otherwise SIGPIPE would end the benchmark.
        const ssize_t wrote = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0)
            return false;
        sent += static_cast<size_t>(wrote);
    }
    return true;
}

// Reads one response framed by Content-Length; true for a 200.
bool readOk(int fd, std::string* pending)
{
    char buffer[4096];
    for (;;) {
        const size_t end = pending->find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t length = 0;
            const size_t field = pending->find("Content-Length: ");
            // A match beyond the end of the head belongs to the body and is ignored; without the
            // field the body counts as empty. The 16 is the length of "Content-Length: ".
            if (field != std::string::npos && field < end)
                length = std::strtoul(pending->c_str() + field + 16, nullptr, 10);
            // The 4 is the blank line's "\r\n\r\n". With the head ending at 60 and a 7-byte body,
            // 71 bytes must be present, and exactly those 71 are removed.
            if (pending->size() >= end + 4 + length) {
                const bool ok = pending->compare(0, 12, "HTTP/1.1 200") == 0;
                pending->erase(0, end + 4 + length);
                return ok;
            }
        }
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 10000) <= 0)
            return false;
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        pending->append(buffer, static_cast<size_t>(got));
    }
}

// The ok flag tells a full measurement from the zeros that a failed one leaves behind.
struct Latencies
{
    double p50Ms = 0;
    double p99Ms = 0;
    double maxMs = 0;
    bool ok = false;
};

// A fresh client's posts of a 780-byte report, one after another on one kept connection.
Latencies timePosts(int port)
{
    Latencies result;
    const int fd = connectTo(port);
    if (fd < 0)
        return result;
    const std::string body(780, 'r');
    const std::string request = "POST /report HTTP/1.1\r\nHost: bench\r\nContent-Type: "
                                "application/x-www-form-urlencoded\r\nContent-Length: "
                                + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<double> times;
    std::string pending;
    // The bound is checked between posts, so a post already waiting in readOk can run past it.
    const auto bound = Clock::now() + kPhaseBound;
    for (int i = 0; i < kPosts && Clock::now() < bound; ++i) {
        // The clock covers sending the request and reading the whole answer; connecting happens
        // once, before the loop, and is not counted.
        const auto start = Clock::now();
        if (!sendAll(fd, request) || !readOk(fd, &pending))
            break;
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    close(fd);
    // A run cut short by an error or the bound is thrown away whole, since percentiles of fewer
    // samples would not compare with the other phase.
    if (times.size() != static_cast<size_t>(kPosts))
        return result;
    std::sort(times.begin(), times.end());
    // With 2000 sorted samples, p50 is the one at index 1000 and p99 the one at index 1980, which
    // leaves 19 samples behind it.
    result.p50Ms = times[times.size() / 2];
    result.p99Ms = times[times.size() * 99 / 100];
    result.maxMs = times.back();
    result.ok = true;
    return result;
}

// Opens @p count connections that each make one request and then stay idle; their sockets.
std::vector<int> openIdleConnections(int port, int count)
{
    std::vector<int> fds;
    const std::string ping = "GET /ping HTTP/1.1\r\nHost: bench\r\n\r\n";
    const auto bound = Clock::now() + kPhaseBound;
    while (static_cast<int>(fds.size()) < count && Clock::now() < bound) {
        // All pings of a batch are sent before the first answer is read, so the server works on up
        // to 500 connections at once rather than one per round trip.
        std::vector<int> batch;
        for (int i = 0; i < kConnectBatch && static_cast<int>(fds.size() + batch.size()) < count;
             ++i) {
            const int fd = connectTo(port);
            if (fd < 0 || !sendAll(fd, ping)) {
                if (fd >= 0)
                    close(fd);
                return fds;
            }
            batch.push_back(fd);
        }
        for (const int fd : batch) {
            std::string pending;
            // A connection without a good answer is closed and not counted; the outer loop opens
            // another in its place until the bound passes.
            if (!readOk(fd, &pending)) {
                close(fd);
                continue;
            }
            fds.push_back(fd);
        }
    }
    return fds;
}

// The connections the server has not closed.
int stillOpen(const std::vector<int>& fds)
{
    std::vector<pollfd> polls;
    for (const int fd : fds)
        polls.push_back(pollfd{fd, POLLIN, 0});
    poll(polls.data(), polls.size(), 0);
    return static_cast<int>(std::count_if(polls.begin(), polls.end(), [](const pollfd& p) {
        return (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0;
    }));
}

// Raises the soft limit as far as the hard limit permits and reports whether that suffices. For
// 10200 wanted under a hard limit of 4096 it sets 4096 and returns false.
bool raiseDescriptorLimit(rlim_t wanted)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= wanted)
        return true;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

// The order of the phases carries the comparison. The floor posts run before any idle connection
// exists, and the first memory reading follows them, so what the server allocates for its first
// posts is not charged to the idle connections. Memory, threads and open sockets are then read
// while the idle connections are still held, after the loaded posts.
void BM_HttpIdleConnections(benchmark::State& state)
{
    // The limit must be raised before the server is forked, or the server would not inherit it.
    const int idleCount = static_cast<int>(state.range(0));
    // The client's sockets here, and the server's (a child inherits the limit).
    if (!raiseDescriptorLimit(static_cast<rlim_t>(idleCount) + 200)) {
        state.SkipWithError("the descriptor limit is below the connections the benchmark holds");
        return;
    }
    const char* other = std::getenv("ORBEL_BENCH_HTTP_SERVER");
    // An empty variable counts as unset.
    const std::string program = other && *other ? other : ORBEL_HTTP_IDLE_SERVER;
    for (auto _ : state) {
        ServerProcess server(program);
        if (server.port() <= 0) {
            state.SkipWithError("the server did not start");
            return;
        }
        const Latencies floor = timePosts(server.port());
        const long rssBeforeKb = server.status("VmRSS");
        const auto start = Clock::now();
        std::vector<int> idle = openIdleConnections(server.port(), idleCount);
        const double openSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        const Latencies loaded = timePosts(server.port());
        const long rssKb = server.status("VmRSS");
        const long threads = server.status("Threads");
        const int open = stillOpen(idle);
        for (const int fd : idle)
            close(fd);
        // Counters are published just for a complete run: with 9999 of 10000 connections left, the
        // per-connection figures would describe another load.
        if (!floor.ok || !loaded.ok || open != idleCount) {
            state.SkipWithError("posts went unanswered or idle connections were closed");
            return;
        }
        // The reported time is that of opening the idle connections; the latencies of the posts
        // appear as counters.
        state.SetIterationTime(openSeconds);
        state.counters["idle_held"] = open;
        state.counters["server_threads"] = static_cast<double>(threads);
        state.counters["server_rss_MB"] = static_cast<double>(rssKb) / 1024.0;
        // Growth spread over the connections: 40000 kB more for 10000 of them gives 4 kB each.
        state.counters["kB_per_idle"]
            = static_cast<double>(rssKb - rssBeforeKb) / static_cast<double>(idleCount);
        state.counters["p50_ms"] = loaded.p50Ms;
        state.counters["p99_ms"] = loaded.p99Ms;
        state.counters["max_ms"] = loaded.maxMs;
        state.counters["p99_floor_ms"] = floor.p99Ms;
        state.counters["p99_ratio"] = floor.p99Ms > 0 ? loaded.p99Ms / floor.p99Ms : 0;
    }
}
BENCHMARK(BM_HttpIdleConnections)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
