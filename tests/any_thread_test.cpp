// Every member called from several threads at once: exact counts, and a safe opt-out.
#include "support/ReporterFixture.h"
#include "support/StatusBodies.h"

#include <QtCore/QDir>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 2000;

using AnyThreadTest = ReporterFixture;
using Bodies = std::vector<std::string>;

void onThreads(const std::function<void(int)>& work)
{
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(work, t);
    for (std::thread& thread : threads)
        thread.join();
}

// 8 threads x 2000 calls of each counter, on one product each and all on a shared one.
TEST_F(AnyThreadTest, CountersFromManyThreadsAreExact)
{
    reporter()->recordTemplateName(1, QStringLiteral("Classic"));
    onThreads([](int thread) {
        const QString own = QStringLiteral("own") + QString::number(thread);
        for (int i = 0; i < kCallsPerThread; ++i) {
            OrbelReport* any = OrbelReport::instanse();
            any->reportInstallCount(QStringLiteral("shared"), QStringLiteral("Shared"));
            any->reportOpenCount(QStringLiteral("shared"), QStringLiteral("Shared"));
            any->reportBuynowCount({QStringLiteral("shared"), own}, {QString(), QString()});
            any->reportTemplateCount({{QStringLiteral("templateID"), QStringLiteral("1")}});
        }
    });
    reporter()->reportProductStatus();
    reporter()->reportTemplateStatus();

    std::vector<ProductCounts> products;
    products.reserve(kThreads + 1);
    for (int i = 0; i < kThreads; ++i)
        products.push_back({"own" + std::to_string(i), "", {{"buynow", 2000}}});
    products.push_back(
        {"shared", "Shared", {{"downloaded", 16000}, {"buynow", 16000}, {"open", 16000}}});
    EXPECT_EQ(deliveredBodies(),
              (Bodies{"author=0&creditsThanks=0&dateTime=0&mainTitle=0&productID=host"
                      "&productVersion=1.0&template[Classic]=16000&type=titleCredits",
                      recommendBody(products)}));
}

// Workers send reports while the GUI thread turns reporting off and on again: every report
// made while on is posted whole, none is made while off, and nothing crashes.
TEST_F(AnyThreadTest, OptOutWhileWorkersReport)
{
    constexpr int kFlips = 200; // at least
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    constexpr int kWorkers = 4;
    std::vector<std::thread> workers;
    workers.reserve(kWorkers);
    for (int t = 0; t < kWorkers; ++t) {
        workers.emplace_back([&done, &sent] {
            while (!done) {
                OrbelReport::instanse()->reportInfo({{QStringLiteral("k"), QStringLiteral("v")}});
                ++sent;
            }
        });
    }
    // Flipping goes on until the workers have been at it for a while: they may start late.
    for (int i = 0; i < kFlips || sent < 100; ++i) {
        reporter()->reportInitialize(QString(), m_spool.path());
        reporter()->reportInitialize(m_server.url(), m_spool.path() + QStringLiteral("/again"));
        reporter()->reportInitialize(m_server.url(), m_spool.path());
    }
    done = true;
    for (std::thread& worker : workers)
        worker.join();
    reporter()->reportInitialize(QString(), m_spool.path());
    waitForDelivery();

    EXPECT_GT(sent.load(), 0);
    for (const std::string& body : m_server.bodies())
        ASSERT_EQ(body, "k=v");
    EXPECT_TRUE(spoolFiles(m_spool.path()).isEmpty());
    EXPECT_TRUE(spoolFiles(m_spool.path() + QStringLiteral("/again")).isEmpty());
}

// Threads that write a report and end at once, one after another: what a thread leaves behind
// at its end (its per-thread state) must not outlive the storage it lives in.
TEST_F(AnyThreadTest, ThreadsThatReportAndEnd)
{
    constexpr int kShortThreads = 64;
    for (int t = 0; t < kShortThreads; ++t) {
        std::thread([] {
            OrbelReport::instanse()->reportInfo({{QStringLiteral("k"), QStringLiteral("v")}});
        }).join();
    }
    EXPECT_EQ(deliveredBodies(), Bodies(kShortThreads, "k=v"));
}

// Every member called from 64 threads while the host's thread releases the instance and makes
// it again, some through instanse() at each call and some through a pointer taken before a
// release: nothing may touch freed memory (the sanitizer builds run this), and the instance
// made last starts from nothing.
TEST_F(AnyThreadTest, ReleaseWhileEveryMemberIsCalled)
{
    constexpr int kMemberThreads = 64;
    constexpr int kReleases = 200;
    constexpr int kRoundsBeforeEnd = 3; // each thread's rounds after the releases, at least
    const QString url = m_server.url();
    const QString spool = m_spool.path();
    std::atomic<bool> releasing{true};
    std::atomic<long> rounds{0};
    std::vector<std::thread> threads;
    threads.reserve(kMemberThreads);
    for (int t = 0; t < kMemberThreads; ++t) {
        threads.emplace_back([&releasing, &rounds, url, spool, t] {
            OrbelReport* held = OrbelReport::instanse();
            for (int round = 0; releasing || round < kRoundsBeforeEnd; ++round) {
                OrbelReport* const any = t % 2 == 0 ? OrbelReport::instanse() : held;
                any->reportInitialize(url, spool);
                any->init(QStringLiteral("host"), QStringLiteral("1.0"));
                (void)any->supportReport();
                any->reportInstallCount(QStringLiteral("p"), QStringLiteral("P"));
                any->reportOpenCount(QStringLiteral("p"), QStringLiteral("P"));
                any->reportBuynowCount({QStringLiteral("p")}, {QStringLiteral("P")});
                any->recordTemplateName(1, QStringLiteral("Classic"));
                any->setTemplateDefaultValue({QStringLiteral("a"), QStringLiteral("b"),
                                              QStringLiteral("c"), QStringLiteral("d")});
                any->reportTemplateCount({{QStringLiteral("templateID"), QStringLiteral("1")},
                                          {QStringLiteral("author"), QString::number(round)}});
                if (round % 16 == 0) {
                    any->reportProductStatus();
                    any->reportTemplateStatus();
                    any->reportInfo({{QStringLiteral("k"), QStringLiteral("v")}});
                }
                if (round % 64 == t % 64)
                    any->reportStartup(QStringLiteral("*.report"));
                OrbelReport copy(*any);
                copy = *any;
                ++rounds;
            }
        });
    }
    // Each release and each new instance meets a round of calls on every thread, on average.
    const auto callsGoOn = [&rounds] {
        const long seen = rounds;
        while (rounds < seen + kMemberThreads)
            std::this_thread::yield();
    };
    for (int i = 0; i < kReleases; ++i) {
        OrbelReport::release();
        callsGoOn();
        OrbelReport::release();
        OrbelReport::instanse();
        callsGoOn();
    }
    releasing = false;
    for (std::thread& thread : threads)
        thread.join();
    waitForDelivery();

    OrbelReport::release();
    OrbelReport* fresh = OrbelReport::instanse();
    EXPECT_FALSE(fresh->supportReport());
    const size_t before = m_server.bodies().size();
    fresh->reportInitialize(url, spool);
    fresh->reportTemplateStatus(); // no template recorded since
    fresh->reportInstallCount(QStringLiteral("q"), QStringLiteral("Q"));
    fresh->reportProductStatus();
    waitForDelivery();
    const Bodies all = m_server.bodies();
    EXPECT_EQ(Bodies(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              Bodies{recommendBody({{"q", "Q", {{"downloaded", 1}}}}, "", "")});
}

// Threads racing for the first instance all get the same one; copies and assignments made
// while others count see a consistent object.
TEST(AnyThreadInstanceTest, OneInstanceForEveryThread)
{
    OrbelReport::release();
    std::vector<OrbelReport*> seen(kThreads, nullptr);
    onThreads([&seen](int thread) { seen[static_cast<size_t>(thread)] = OrbelReport::instanse(); });
    for (OrbelReport* one : seen)
        EXPECT_EQ(one, seen.front());

    onThreads([](int thread) {
        for (int i = 0; i < 200; ++i) {
            if (thread % 2 == 0) {
                OrbelReport::instanse()->reportInstallCount(QStringLiteral("p"), QString());
            } else {
                OrbelReport copy(*OrbelReport::instanse());
                copy = *OrbelReport::instanse();
                copy.reportInstallCount(QStringLiteral("p"), QString());
            }
        }
    });
    OrbelReport::release();
}

} // namespace
