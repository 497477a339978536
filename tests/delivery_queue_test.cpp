// Spooled reports that a pause holds back are posted in the same session, once each, never
// before the pause is over, and at most ten at a time; a replay keeps the spool in its bounds.
#include "delivery/DeliveryQueue.h"
#include "delivery/FailureBreaker.h"
#include "delivery/Spool.h"
#include "delivery/ThreadConnections.h"
#include "delivery/ThreadHandoff.h"
#include "delivery/TransferSlots.h"

#include "support/LoopbackServer.h"
#include "support/RawSocketServer.h"
#include "support/TestSupport.h"

#include <OrbelReport.h>

#include <QtCore/QDir>
#include <QtCore/QRunnable>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThreadPool>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace Queue = OrbelDelivery::DeliveryQueue;
namespace Slots = OrbelDelivery::TransferSlots;

// Polls @p done until it holds or @p limit has passed; the queue's work goes on past the
// moment the pool is idle, while it waits for a pause to end.
template <typename Done> bool waitUntil(Done done, milliseconds limit)
{
    const Clock::time_point end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

std::set<std::string> distinct(const std::vector<std::string>& bodies)
{
    return std::set<std::string>(bodies.begin(), bodies.end());
}

class DeliveryQueueTest : public ::testing::Test
{
protected:
    void SetUp() override { OrbelDelivery::FailureBreaker::forgetAll(); }
    void TearDown() override
    {
        OrbelReport::release();
        Queue::forgetAll();
        waitForDelivery();
        OrbelDelivery::FailureBreaker::forgetAll();
    }

    // @p count reports as earlier runs leave them, bodies "n=0" to "n=<count-1>".
    void spoolReports(int count, int from = 0)
    {
        const OrbelDelivery::Spool spool(m_spool.path());
        for (int i = from; i < from + count; ++i)
            ASSERT_FALSE(
                spool.write(OrbelDelivery::Spool::newReportName(), "n=" + QByteArray::number(i))
                    .isEmpty());
    }

    bool spoolEmpty() const { return spoolFiles(m_spool.path()).isEmpty(); }

    static OrbelReport* reporter() { return OrbelReport::instanse(); }

    QTemporaryDir m_spool;
    LogCapture m_log;
};

// One 503 with Retry-After: the rest of the replay waits that long, then goes out, ten at a time.
// The others of the first ten are answered slowly, so the 503 is in before any of them is done.
TEST_F(DeliveryQueueTest, AServerPauseHoldsTheReplayBackAndItDrainsAfterIt)
{
    LoopbackServer server;
    server.setScript([](int index) {
        ScriptedAnswer answer;
        if (index == 0) {
            answer.status = 503;
            answer.headers = {{"Retry-After", "2"}};
        } else {
            answer.delayMs = 200;
        }
        return answer;
    });
    spoolReports(40);
    reporter()->reportInitialize(server.url(), m_spool.path());
    reporter()->reportStartup(QStringLiteral("*.report"));

    ASSERT_TRUE(waitUntil([this] { return spoolEmpty(); }, milliseconds(20000)));
    const std::vector<RecordedRequest> requests = server.requests();
    std::vector<std::string> delivered;
    std::set<std::string> keys;
    for (size_t i = 0; i < requests.size(); ++i) {
        if (i > 0)
            delivered.push_back(requests[i].body);
        keys.insert(requests[i].headers.find("Idempotency-Key")->second);
    }
    EXPECT_EQ(delivered.size(), 40u) << "each report answered 200 once, the 503'd one again";
    EXPECT_EQ(distinct(delivered).size(), 40u);
    EXPECT_EQ(keys.size(), 40u);
    EXPECT_LE(server.mostAtOnce(), 10);
    // Only the jobs that began with the first one may arrive before the pause is over, however
    // late a loaded machine lets them arrive.
    const Clock::time_point pauseEnds = requests.at(0).arrivedAt + milliseconds(2000);
    long inThePause = 0;
    for (const RecordedRequest& request : requests)
        inThePause += request.arrivedAt < pauseEnds ? 1 : 0;
    EXPECT_LE(inThePause, 10) << "posted in a pause of 2 s";
    EXPECT_EQ(m_log.count("[Report] 2 report paused for 2 seconds as the server asked"), 1);
}

// Nine transfers answered 200 after a 503 with Retry-After: 30 began before the pause opened,
// so their answers say nothing about the server now: new reports keep waiting.
TEST_F(DeliveryQueueTest, AnswersToTransfersBegunBeforeAPauseDoNotEndIt)
{
    LoopbackServer server;
    server.setScript([](int index) {
        ScriptedAnswer answer;
        if (index == 9) {
            answer.status = 503;
            answer.headers = {{"Retry-After", "30"}};
        } else {
            answer.delayMs = 500;
        }
        return answer;
    });
    reporter()->reportInitialize(server.url(), m_spool.path());
    for (int i = 0; i < 10; ++i)
        reporter()->reportInfo({{"before", QString::number(i)}});
    ASSERT_TRUE(waitUntil([&server] { return server.requestCount() == 10; }, milliseconds(5000)));
    waitForDelivery(); // the nine 200s are in
    ASSERT_EQ(spoolFiles(m_spool.path()).size(), 1);

    for (int i = 0; i < 5; ++i)
        reporter()->reportInfo({{"after", QString::number(i)}});
    std::this_thread::sleep_for(milliseconds(2500));
    EXPECT_EQ(server.requestCount(), 10) << "posted in a pause the server asked for";
    EXPECT_EQ(spoolFiles(m_spool.path()).size(), 6);
}

// The network comes up two seconds after the start: the replay waits out the pause its
// failures opened and delivers everything in the same session.
TEST_F(DeliveryQueueTest, ALateNetworkStillGetsTheWholeReplay)
{
    const int port = closedLoopbackPort();
    const QString url = QStringLiteral("http://127.0.0.1:%1/report").arg(port);
    spoolReports(30);
    reporter()->reportInitialize(url, m_spool.path());
    reporter()->reportStartup(QStringLiteral("*.report"));
    std::this_thread::sleep_for(milliseconds(2000));
    LoopbackServer server(LoopbackServer::KeepAlive::Off, port);
    reporter()->reportInfo({{"n", "new"}});

    ASSERT_TRUE(waitUntil([this] { return spoolEmpty(); }, milliseconds(30000)))
        << spoolFiles(m_spool.path()).size() << " left";
    const std::vector<std::string> bodies = server.bodies();
    EXPECT_EQ(bodies.size(), 31u);
    EXPECT_EQ(distinct(bodies).size(), 31u);
}

// With reporting turned off, what waits for the end of a pause is never posted.
TEST_F(DeliveryQueueTest, TurningReportingOffDropsWhatWaits)
{
    LoopbackServer server;
    server.setScript([](int index) {
        ScriptedAnswer answer;
        if (index == 0) {
            answer.status = 503;
            answer.headers = {{"Retry-After", "1"}};
        }
        return answer;
    });
    server.setDelayMs(0);
    spoolReports(20);
    reporter()->reportInitialize(server.url(), m_spool.path());
    reporter()->reportStartup(QStringLiteral("*.report"));
    ASSERT_TRUE(waitUntil([&server] { return server.requestCount() > 0; }, milliseconds(5000)));
    waitForDelivery();
    reporter()->reportInitialize(QString(), m_spool.path());
    // Posts begun before reporting went off (the pause may have ended first on a loaded
    // machine) are counted once they are done, not while still on their way.
    waitForDelivery();
    const int posted = server.requestCount();
    std::this_thread::sleep_for(milliseconds(2500));
    EXPECT_EQ(server.requestCount(), posted);
    EXPECT_EQ(spoolFiles(m_spool.path()).size(), 20 - (posted - 1));
}

// Past its bound a spool loses its oldest reports first, with one line saying so; the newest
// are posted.
TEST_F(DeliveryQueueTest, AReplayRemovesTheOldestPastTheBound)
{
    LoopbackServer server;
    const OrbelDelivery::Spool spool(m_spool.path());
    for (int i = 0; i < 5; ++i) {
        const QString name = OrbelDelivery::Spool::newReportName();
        ASSERT_EQ(spool.write(name, "age=" + QByteArray::number(i)), name);
        ASSERT_TRUE(setModifiedSecondsAgo(spool.pathOf(name), qint64{100} * i));
    }
    OrbelDelivery::SpoolLimits limits;
    limits.maxFiles = 3;
    Queue::replay(server.url(), spool.listing(QStringLiteral("*.report")), limits);

    ASSERT_TRUE(waitUntil([this] { return spoolEmpty(); }, milliseconds(5000)));
    waitForDelivery();
    std::vector<std::string> bodies = server.bodies();
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{"age=0", "age=1", "age=2"}));
    EXPECT_EQ(m_log.count("[Report] 2 removed the 2 oldest reports: the spool keeps at most 3 "
                          "reports and 64 MB"),
              1);
}

struct HostTasks
{
    std::atomic<int> started{0};
    std::atomic<bool> letGo{false};
};

// One of the host's own tasks on the global pool: it holds its thread until let go. The state is
// shared, so that a task still ending after its test cannot touch what the test freed.
class HostTask : public QRunnable
{
public:
    explicit HostTask(std::shared_ptr<HostTasks> tasks)
        : m_tasks(std::move(tasks))
    {
        OrbelDelivery::announceHandoff(this);
    }

    void run() override
    {
        OrbelDelivery::acceptHandoff(this);
        ++m_tasks->started;
        while (!m_tasks->letGo)
            std::this_thread::sleep_for(milliseconds(5));
    }

private:
    const std::shared_ptr<HostTasks> m_tasks;
};

// A server that accepts connections and never answers holds each transfer for its whole time
// limit. Until it has answered, three transfers are under way, whether replayed or new, and the
// host's own tasks on the same ten pool threads still start: seven of them run at once.
TEST_F(DeliveryQueueTest, AServerThatNeverAnswersLeavesTheHostItsPool)
{
    RawSocketServer server(RawSocketServer::Behaviour::NeverAnswer);
    spoolReports(30);
    reporter()->reportInitialize(server.url(), m_spool.path());
    reporter()->reportStartup(QStringLiteral("*.report"));
    for (int i = 0; i < 20; ++i)
        reporter()->reportInfo({{"new", QString::number(i)}});
    ASSERT_TRUE(
        waitUntil([&server] { return Slots::inFlight(server.url()) == 3; }, milliseconds(10000)));

    // Each task holds its thread until all have started, so they all run only if the library
    // holds no more than three threads. Far less than the transfers' 30 s: a pool taken by them
    // would start none of these in time.
    const int hostTasks = QThreadPool::globalInstance()->maxThreadCount() - 3;
    ASSERT_EQ(hostTasks, 7);
    const auto tasks = std::make_shared<HostTasks>();
    for (int i = 0; i < hostTasks; ++i)
        QThreadPool::globalInstance()->start(new HostTask(tasks));
    const bool allStarted = waitUntil([&tasks, hostTasks] { return tasks->started == hostTasks; },
                                      milliseconds(20000));
    const int transfers = Slots::inFlight(server.url());
    tasks->letGo = true;
    EXPECT_TRUE(allStarted) << tasks->started << " of the host's tasks started";
    EXPECT_EQ(transfers, 3);
}

// Replays one after the other, each ended by QThreadPool::waitForDone, which ends the pool's
// threads too: the next replay runs on new threads, and must find the connections the last one
// left open rather than open more. A cache per thread left ten connections of each gone set of
// threads open on the server until they idled out, and a server with a thread per connection
// made the next replay wait for them.
TEST_F(DeliveryQueueTest, ReplaysOnNewPoolThreadsReuseTheConnectionsLeftOpen)
{
    LoopbackServer server(LoopbackServer::KeepAlive::On);
    reporter()->reportInitialize(server.url(), m_spool.path());
    OrbelDelivery::closeIdleConnections();
    constexpr int kReplays = 3;
    constexpr int kReportsEach = 40;
    constexpr int kAllReports = kReplays * kReportsEach;
    for (int round = 0; round < kReplays; ++round) {
        spoolReports(kReportsEach, round * kReportsEach);
        reporter()->reportStartup(QStringLiteral("*.report"));
        QThreadPool::globalInstance()->waitForDone();
        ASSERT_TRUE(waitUntil([this] { return spoolEmpty(); }, milliseconds(60000))) << round;
    }
    EXPECT_EQ(distinct(server.bodies()).size(), size_t{kAllReports});
    // However long the machine took between the replays: a cache is made only when every other
    // is busy, and the pool runs at most ten transfers at once.
    EXPECT_LE(OrbelDelivery::connectionCacheCount(), Slots::kMaxTransfers);
    // Or the server would wait for the idle connections to time out when it stops.
    OrbelDelivery::closeIdleConnections();
}

TEST(TransferSlotsTest, AFewUntilTheServerAnswersThenTen)
{
    const QString url = QStringLiteral("http://slots.example/report");
    const QString other = QStringLiteral("http://other-slots.example/report");
    std::vector<OrbelDelivery::TransferSlot> held;
    held.reserve(Slots::kMaxTransfers + 2);
    for (int i = 0; i < Slots::kUntriedTransfers; ++i)
        held.push_back(Slots::take(url));
    EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](const auto& slot) { return bool(slot); }));
    EXPECT_FALSE(Slots::take(url));
    EXPECT_FALSE(Slots::takeForRunningJob(url)) << "a new report waits too";
    EXPECT_TRUE(Slots::take(other)) << "each URL has slots of its own";
    held.push_back(Slots::takeAlways(url)); // a report without a spool file never waits
    EXPECT_EQ(Slots::inFlight(url), 4);

    held.front().serverAnswered();
    EXPECT_EQ(Slots::allowed(url), 10);
    while (OrbelDelivery::TransferSlot slot = Slots::take(url))
        held.push_back(std::move(slot));
    EXPECT_EQ(Slots::inFlight(url), 10);
    held.push_back(Slots::takeForRunningJob(url));
    EXPECT_TRUE(held.back()) << "past ten, the pool's own maximum bounds a new report's job";

    held.back().networkFailed();
    held.clear();
    EXPECT_EQ(Slots::inFlight(url), 0);
    EXPECT_EQ(Slots::allowed(url), 3) << "untried again after a network failure";
}

} // namespace
