// orbel-collector itself, the binary as shipped on a SQLite store, holding many keep-alive
// connections that go idle after one request, as a fleet's clients leave them: its threads and
// resident memory while they are held, what it does with them (it closes them after its idle
// timeout), and a fresh client's posts of stored reports meanwhile, next to the same posts before
// any idle connection came (the floor), in one run.
//
// ORBEL_BENCH_COLLECTOR_CPUS (a list such as "11,12") pins the collector to those cores; pin
// this program, the load, elsewhere with taskset.
#include "IngestClients.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFloorPosts = 2000;
// Connections that are opened and sent their request before any of their answers is read.
constexpr int kConnectBatch = 500;
constexpr rlim_t kSpareDescriptors = 200; // the store's files, the posting client, the pipes
// Generous for loopback; each only bounds a run that goes wrong.
constexpr auto kStartBound = std::chrono::seconds(30);
// Each phase sets its own deadline from this: a run of posts, the opening of idle connections and
// the wait for them to close.
constexpr auto kPhaseBound = std::chrono::seconds(120);
// Also limits how precisely closing times are known, since a close is noticed at the next sample.
constexpr auto kSampleEvery = std::chrono::milliseconds(50);

// Null or empty text gives an empty list, which leaves the collector unpinned. Empty items are
// skipped, so "11,,12" gives 11 and 12.
std::vector<int> cpuList(const char* text)
{
    std::vector<int> cpus;
    std::stringstream list(text ? text : "");
    std::string item;
    while (std::getline(list, item, ','))
        if (!item.empty())
            cpus.push_back(std::atoi(item.c_str()));
    return cpus;
}

/** orbel-collector on a fresh SQLite file in a folder of its own; stopped and removed after. */
class CollectorChild
{
public:
    // Starts the collector and waits until its log names the port it listens on. If the folder,
    // the fork or the start fails, port() stays at or below zero, which the caller must check
    // before using the object.
    CollectorChild()
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char folder[] = "/tmp/orbel-idle-bench-XXXXXX";
        if (!mkdtemp(folder))
            return;
        m_folder = folder;
        const std::string log = m_folder + "/collector.log";
        const std::string database = m_folder + "/reports.db";
        const std::vector<int> cpus = cpuList(std::getenv("ORBEL_BENCH_COLLECTOR_CPUS"));
        m_pid = fork();
        if (m_pid == 0) {
            if (!cpus.empty()) {
                cpu_set_t set;
                CPU_ZERO(&set);
                for (const int cpu : cpus)
                    CPU_SET(cpu, &set);
                // Done in the child before exec: the affinity survives exec and is inherited by
                // the threads the collector starts, while the benchmark keeps its own.
                sched_setaffinity(0, sizeof set, &set);
            }
            // Both output streams go to the log, where the parent looks for the line naming the
            // port.
            if (!std::freopen(log.c_str(), "w", stdout) || dup2(STDOUT_FILENO, STDERR_FILENO) < 0)
                _exit(126);
            execl(ORBEL_COLLECTOR_BINARY, ORBEL_COLLECTOR_BINARY, "--port", "0", "--db",
                  database.c_str(), static_cast<char*>(nullptr));
            // Reached only if exec failed. _exit ends the child without running exit handlers or
            // flushing buffers copied from the parent.
            _exit(127);
        }
        const auto bound = Clock::now() + kStartBound;
        const std::string marker = "listening on 127.0.0.1:";
        while (m_pid > 0 && m_port <= 0 && Clock::now() < bound) {
            std::ifstream file(log);
            const std::string text((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
            const size_t at = text.find(marker);
            if (at != std::string::npos)
                m_port = std::atoi(text.c_str() + at + marker.size());
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Asks the collector to end, allows it about 10 s (200 checks 50 ms apart), then kills it.
    // waitpid also reaps the child, so no zombie is left. The folder goes last, when the process
    // no longer has its database open.
    ~CollectorChild()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            bool ended = false;
            for (int i = 0; i < 200 && !ended; ++i) {
                ended = waitpid(m_pid, nullptr, WNOHANG) == m_pid;
                if (!ended)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!ended) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
        }
        if (!m_folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_folder, ignored);
        }
    }
    CollectorChild(const CollectorChild&) = delete;
    CollectorChild& operator=(const CollectorChild&) = delete;

    int port() const { return m_port; }

    /** A field of /proc/PID/status ("VmRSS", "Threads"), as a number. */
    long status(const std::string& field) const
    {
        // A line looks like "VmRSS:   12345 kB": atol skips the blanks and stops at the unit.
        // Comparing the colon too rules out longer names that start the same way. The result is -1
        // if the file or field is absent.
        std::ifstream file("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        while (std::getline(file, line))
            if (line.compare(0, field.size() + 1, field + ":") == 0)
                return std::atol(line.c_str() + field.size() + 1);
        return -1;
    }

private:
    std::string m_folder;
    pid_t m_pid = -1;
    int m_port = -1;
};

// Returns a connected socket that the caller must close, or -1 with nothing left open.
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
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

bool sendAll(int fd, const std::string& bytes)
{
    // send may accept only part of the bytes, so the rest is offered again from where it stopped.
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t wrote = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0)
            return false;
        sent += static_cast<size_t>(wrote);
    }
    return true;
}

// Reads one response framed by Content-Length; true for a 2xx.
bool readOk(int fd, std::string* pending)
{
    char buffer[4096];
    for (;;) {
        // Looks at the bytes already held before receiving more, since an earlier read may have
        // brought in part or all of this response.
        const size_t end = pending->find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t length = 0;
            const char* const field = "\r\ncontent-length: ";
            std::string head = pending->substr(0, end + 2);
            // Header names are case-insensitive, so the head is lowered before the search. The
            // line break that starts the searched text keeps it from matching the tail of another
            // header's name.
            std::transform(head.begin(), head.end(), head.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const size_t at = head.find(field);
            if (at != std::string::npos)
                length = std::strtoul(head.c_str() + at + std::strlen(field), nullptr, 10);
            if (pending->size() >= end + 4 + length) {
                // Ten characters reach the first digit of the status, so 200 and 204 both pass.
                // The response is removed either way, leaving the buffer at the start of the next
                // one.
                const bool ok = pending->compare(0, 10, "HTTP/1.1 2") == 0;
                pending->erase(0, end + 4 + length);
                return ok;
            }
        }
        // Waits up to 30 s for each piece of data, so a silent server makes the read fail instead
        // of hanging the run.
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 30000) <= 0)
            return false;
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        pending->append(buffer, static_cast<size_t>(got));
    }
}

std::string keyedPost()
{
    return "POST /report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
           "application/x-www-form-urlencoded\r\nIdempotency-Key: \""
           + newKey() + "\"\r\nContent-Length: " + std::to_string(reportBody().size()) + "\r\n\r\n"
           + reportBody();
}

/** A post's start and how long its stored answer took. */
struct Post
{
    // Kept so that posts can later be sorted into those begun before the first idle connection
    // closed and those begun after.
    Clock::time_point start;
    double ms;
};

/**
 * A fresh client's keyed reports, one after another on one kept connection, until @p stop or
 * @p count posts; false when one was not stored.
 */
bool postReports(int port, int count, const std::atomic<bool>& stop, std::vector<Post>* posts)
{
    const int fd = connectTo(port);
    if (fd < 0)
        return false;
    std::string pending;
    bool ok = true;
    const auto bound = Clock::now() + kPhaseBound;
    // stop is checked between posts, so one already under way is finished and recorded. Reaching
    // the deadline ends the loop without counting as a failure.
    while (ok && !stop && static_cast<int>(posts->size()) < count && Clock::now() < bound) {
        // Built before the clock starts, so making the key and the text is not part of the
        // measured time.
        const std::string request = keyedPost();
        const auto start = Clock::now();
        ok = sendAll(fd, request) && readOk(fd, &pending);
        if (ok)
            posts->push_back(
                {start, std::chrono::duration<double, std::milli>(Clock::now() - start).count()});
    }
    close(fd);
    return ok;
}

double percentile(std::vector<double> values, int percent)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // For 2,000 values and 99 percent this is index 1980 in sorted order. percent must stay below
    // 100, or the index would pass the end. The values are taken by copy because they are sorted.
    return values[values.size() * static_cast<size_t>(percent) / 100];
}

// Opens @p count connections that each make one request (GET /healthz) and then stay idle.
std::vector<int> openIdleConnections(int port, int count)
{
    std::vector<int> fds;
    const std::string health = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const auto bound = Clock::now() + kPhaseBound;
    while (static_cast<int>(fds.size()) < count && Clock::now() < bound) {
        std::vector<int> batch;
        for (int i = 0; i < kConnectBatch && static_cast<int>(fds.size() + batch.size()) < count;
             ++i) {
            const int fd = connectTo(port);
            if (fd < 0 || !sendAll(fd, health)) {
                if (fd >= 0)
                    close(fd);
                // Stops filling the batch but still reads the answers of the connections made so
                // far; the outer loop then tries again.
                break;
            }
            batch.push_back(fd);
        }
        // Not one connection could be made, so the result holds fewer than asked for. Callers must
        // go by its size.
        if (batch.empty())
            return fds;
        for (const int fd : batch) {
            std::string pending;
            // A connection is kept only once its answer has been read completely. From then on
            // nothing more is expected on it, which stillOpen relies on.
            if (readOk(fd, &pending))
                fds.push_back(fd);
            else
                close(fd);
        }
    }
    return fds;
}

// The connections the server has not closed.
int stillOpen(const std::vector<int>& fds)
{
    std::vector<pollfd> polls;
    polls.reserve(fds.size());
    for (const int fd : fds)
        polls.push_back(pollfd{fd, POLLIN, 0});
    // A timeout of zero makes this a snapshot that never waits.
    poll(polls.data(), polls.size(), 0);
    return static_cast<int>(std::count_if(polls.begin(), polls.end(), [](const pollfd& p) {
        // No answer is outstanding on these sockets, so readable means that the server has closed
        // its end.
        return (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0;
    }));
}

// The connections this process may hold: @p wanted, or fewer when the hard limit is lower.
int allowedConnections(int wanted)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    const rlim_t needed = static_cast<rlim_t>(wanted) + kSpareDescriptors;
    if (limit.rlim_cur < needed) {
        // An unprivileged process may raise its soft limit only as far as the hard one. Wanting
        // 10,000 needs 10,200 descriptors; with a hard limit of 4,096 the result is 3,896.
        limit.rlim_cur = std::min(needed, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit); // the collector, a child, inherits it
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur <= kSpareDescriptors)
        return 0;
    return static_cast<int>(std::min(needed, limit.rlim_cur) - kSpareDescriptors);
}

void BM_CollectorIdleConnections(benchmark::State& state)
{
    // Must come before the collector is started, because a child takes over the limit as it is at
    // the fork.
    const int idleCount = allowedConnections(static_cast<int>(state.range(0)));
    if (idleCount <= 0) {
        state.SkipWithError("the descriptor limit leaves no room for idle connections");
        return;
    }
    for (auto _ : state) {
        // Lives for one iteration; the early returns below also stop it and remove its folder.
        CollectorChild collector;
        if (collector.port() <= 0) {
            state.SkipWithError("orbel-collector did not start");
            return;
        }
        const std::atomic<bool> never{false};
        std::vector<Post> floor;
        if (!postReports(collector.port(), kFloorPosts, never, &floor)) {
            state.SkipWithError("a post before the idle connections was not stored");
            return;
        }
        // Read after the floor's posts, so memory the collector took for serving those is not
        // charged to the idle connections.
        const long rssBeforeKb = collector.status("VmRSS");
        const long threadsBefore = collector.status("Threads");

        const auto openStart = Clock::now();
        std::vector<int> idle = openIdleConnections(collector.port(), idleCount);
        const auto opened = Clock::now();

        // A fresh client posts from now until every idle connection is closed; meanwhile the
        // collector's threads and memory, and how many connections it still holds.
        std::atomic<bool> stop{false};
        std::vector<Post> during;
        bool duringOk = true;
        // The thread writes during and duringOk without a lock, so neither may be read before the
        // join. Nothing may return in between either: destroying a thread that is still joinable
        // ends the program. The huge count leaves stop, a failed post or the deadline to end the
        // posting.
        std::thread poster(
            [&] { duringOk = postReports(collector.port(), 1 << 30, stop, &during); });
        long peakThreads = threadsBefore;
        long peakRssKb = 0;
        int peakHeld = 0;
        Clock::time_point firstClose{};
        Clock::time_point allClosed{};
        const auto bound = Clock::now() + kPhaseBound;
        while (Clock::now() < bound) {
            const int held = stillOpen(idle);
            const auto now = Clock::now();
            peakHeld = std::max(peakHeld, held);
            peakThreads = std::max(peakThreads, collector.status("Threads"));
            peakRssKb = std::max(peakRssKb, collector.status("VmRSS"));
            // A default time point stands for "not seen yet", so just the first drop is recorded.
            if (held < static_cast<int>(idle.size()) && firstClose == Clock::time_point{})
                firstClose = now;
            if (held == 0) {
                allClosed = now;
                break;
            }
            std::this_thread::sleep_for(kSampleEvery);
        }
        stop = true;
        poster.join();
        // Read while this side's sockets are still open, after the collector has closed its own.
        const long rssAfterKb = collector.status("VmRSS");
        for (const int fd : idle)
            close(fd);
        // An unset allClosed means the deadline passed first. An empty list would count as closed
        // at once, so it is rejected here as well. Past this check firstClose is set too, since
        // the sample that found none open was also below the full number.
        if (!duringOk || allClosed == Clock::time_point{} || idle.empty()) {
            state.SkipWithError("a post was not stored or idle connections were never closed");
            return;
        }

        std::vector<double> floorMs;
        floorMs.reserve(floor.size());
        std::vector<double> heldMs;
        std::vector<double> closingMs;
        for (const Post& post : floor)
            floorMs.push_back(post.ms);
        // The start decides: a post begun before the first close counts as held even if its answer
        // came later.
        for (const Post& post : during)
            (post.start < firstClose ? heldMs : closingMs).push_back(post.ms);
        std::vector<double> allMs = heldMs;
        allMs.insert(allMs.end(), closingMs.begin(), closingMs.end());
        const double floorP99 = percentile(floorMs, 99);
        const double seconds = std::chrono::duration<double>(opened - openStart).count();
        // The time reported for the benchmark is that of opening the connections alone; everything
        // else is given as counters.
        state.SetIterationTime(seconds);
        state.counters["idle_opened"] = static_cast<double>(idle.size());
        state.counters["idle_held_peak"] = peakHeld;
        // Counted from the end of the opening phase, so the earliest connections had already been
        // idle for longer.
        state.counters["closed_after_s"]
            = std::chrono::duration<double>(allClosed - opened).count();
        state.counters["first_close_after_s"]
            = std::chrono::duration<double>(firstClose - opened).count();
        state.counters["collector_threads"] = static_cast<double>(peakThreads);
        state.counters["collector_rss_MB"] = static_cast<double>(peakRssKb) / 1024.0;
        state.counters["rss_growth_MB"] = static_cast<double>(peakRssKb - rssBeforeKb) / 1024.0;
        state.counters["rss_after_close_MB"] = static_cast<double>(rssAfterKb) / 1024.0;
        // A growth of 50,000 kB with 10,000 connections held gives 5 kB for each.
        state.counters["kB_per_idle"]
            = static_cast<double>(peakRssKb - rssBeforeKb) / static_cast<double>(peakHeld);
        state.counters["posts_held"] = static_cast<double>(heldMs.size());
        state.counters["posts_closing"] = static_cast<double>(closingMs.size());
        state.counters["p99_held_ms"] = percentile(heldMs, 99);
        state.counters["p99_closing_ms"] = percentile(closingMs, 99);
        state.counters["p99_ms"] = percentile(allMs, 99);
        state.counters["max_ms"]
            = allMs.empty() ? 0 : *std::max_element(allMs.begin(), allMs.end());
        state.counters["p99_floor_ms"] = floorP99;
        // A floor of 2 ms and 3 ms with idle connections present give 1.5; a floor of zero gives 0
        // instead of a division by it.
        state.counters["p99_ratio"] = floorP99 > 0 ? percentile(allMs, 99) / floorP99 : 0;
    }
}
// A single iteration already lasts until the collector has closed all the idle connections.
BENCHMARK(BM_CollectorIdleConnections)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
