// The collector's threads, counted in /proc of the running process, whatever cores it may use.
#include "collector/HttpTestClient.h"
#include "http/Listener.h"
#include "support/CollectorProcess.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sched.h>

#include <string>
#include <vector>

namespace {

// ThreadSanitizer's runtime runs a thread of its own in every process it is built into, the
// collector under test included.
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kSanitizerThreads = 1;
#else
constexpr int kSanitizerThreads = 0;
#endif
#else
constexpr int kSanitizerThreads = 0;
#endif

// The first @p count cores of @p cores.
cpu_set_t firstCores(const cpu_set_t& cores, int count)
{
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
        if (CPU_ISSET(cpu, &cores)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    return chosen;
}

/** Runs this process, and the children it starts meanwhile, on the cores given; then as before. */
class ScopedAffinity
{
public:
    explicit ScopedAffinity(const cpu_set_t& cores)
    {
        sched_getaffinity(0, sizeof m_before, &m_before);
        sched_setaffinity(0, sizeof cores, &cores);
    }
    ~ScopedAffinity() { sched_setaffinity(0, sizeof m_before, &m_before); }
    ScopedAffinity(const ScopedAffinity&) = delete;
    ScopedAffinity& operator=(const ScopedAffinity&) = delete;

private:
    cpu_set_t m_before;
};

int threadsOf(qint64 pid)
{
    return static_cast<int>(QDir(QStringLiteral("/proc/%1/task").arg(pid))
                                .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                                .size());
}

// The collector started on one core, three, and every core this test may use (15 on the
// project's machine), with the default workers: at most 16 threads, after a report is stored and
// a dashboard page answered, so that every thread that starts on demand has started.
TEST(CollectorThreads, StayWithinTheBudgetOnAnyNumberOfCores)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const int cores = CPU_COUNT(&all);
    std::vector<int> counts = {1, 3, cores};
    for (const int count : counts) {
        if (count > cores)
            continue;
        SCOPED_TRACE(std::to_string(count) + " cores");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const ScopedAffinity pinned(firstCores(all, count));
        CollectorProcess collector({QStringLiteral("--port"), QStringLiteral("0"),
                                    QStringLiteral("--db"), dir.filePath(QStringLiteral("r.db"))});
        ASSERT_GT(collector.port(), 0) << collector.standardError().toStdString();

        RawHttpClient client(collector.port());
        const std::string body = "type=threads&productID=p";
        ASSERT_TRUE(client.send("POST /report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                "application/x-www-form-urlencoded\r\nContent-Length: "
                                + std::to_string(body.size()) + "\r\n\r\n" + body));
        EXPECT_EQ(client.readResponse(std::chrono::seconds(30)).status, 200);
        ASSERT_TRUE(client.send("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(client.readResponse(std::chrono::seconds(30)).status, 200);

        const int threads = threadsOf(collector.pid());
        EXPECT_LE(threads, OrbelCollector::kCollectorThreadBudget + kSanitizerThreads);
        // The count is the collector's: its main thread, four workers and a loop at least.
        EXPECT_GE(threads, 6);
    }
}

// The loop threads give way to the other threads, down to one, and never pass eight.
TEST(CollectorThreads, LoopThreadsFollowTheCoresWithinTheBudget)
{
    const struct
    {
        unsigned cores;
        int others;
        int loops;
    } cases[] = {
        {1, 12, 1}, {3, 12, 3},  {4, 12, 4},  {15, 12, 4}, {64, 12, 4},
        {64, 4, 8}, {64, 16, 1}, {64, 40, 1}, {0, 12, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OrbelCollector::loopThreadCount(c.cores, c.others), c.loops)
            << c.cores << " cores, " << c.others << " other threads";
    }
}

} // namespace
