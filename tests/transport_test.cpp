#include "delivery/CurlGlobal.h"
#include "delivery/ThreadConnections.h"
#include "delivery/Transport.h"

#include "support/LoopbackServer.h"
#include "support/RawSocketServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

namespace {

using OrbelDelivery::TransferRequest;
using OrbelDelivery::TransferResult;
using Headers = std::vector<std::pair<std::string, std::string>>;

class TransportTest : public ::testing::Test
{
protected:
    void SetUp() override { OrbelDelivery::ensureCurlGlobalInit(); }

    TransferRequest requestTo(const QString& url) const
    {
        TransferRequest request;
        request.url = url;
        request.body = QByteArray("a=1\0b=2", 7);
        return request;
    }

    LoopbackServer m_server;
};

// Only a 2xx delivers; anything else is an answer that keeps the report. Redirects are not
// followed: the server that was asked is the one that judges.
TEST_F(TransportTest, StatusTable)
{
    const struct
    {
        int status;
        bool delivered;
    } cases[] = {{200, true},  {201, true},  {204, true},  {299, true},  {301, false}, {302, false},
                 {400, false}, {404, false}, {429, false}, {500, false}, {503, false}};
    m_server.addResponseHeader("Location", "http://127.0.0.1:1/elsewhere");
    for (const auto& c : cases) {
        m_server.setStatus(c.status);
        const TransferResult result = OrbelDelivery::postReport(requestTo(m_server.url()));
        EXPECT_TRUE(result.answered()) << c.status;
        EXPECT_EQ(result.errorCode, 0) << c.status;
        EXPECT_EQ(result.httpStatus, c.status);
        EXPECT_EQ(result.delivered(), c.delivered) << c.status;
        EXPECT_TRUE(result.headers.empty()) << "no header was asked for";
        EXPECT_EQ(m_server.takeRequests().size(), 1u) << c.status;
    }
}

// The key goes out as a structured-field string; a key that form cannot hold sends no header.
TEST_F(TransportTest, IdempotencyKeyHeader)
{
    const struct
    {
        std::string key;
        const char* header; // nullptr: none sent
    } cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", "\"0f8fad5b-d9cb-469f-a165-70867728950e\""},
        {"a \"quoted\" \\ key", "\"a \\\"quoted\\\" \\\\ key\""},
        {"tab\there", nullptr},
        {"caf\xC3\xA9", nullptr},
        {"del\x7F", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        TransferRequest request = requestTo(m_server.url());
        request.idempotencyKey = c.key;
        ASSERT_TRUE(OrbelDelivery::postReport(request).delivered()) << c.key;
        const std::vector<RecordedRequest> received = m_server.takeRequests();
        ASSERT_EQ(received.size(), 1u);
        const auto& headers = received.front().headers;
        if (!c.header) {
            EXPECT_EQ(headers.count("Idempotency-Key"), 0u) << c.key;
            continue;
        }
        ASSERT_EQ(headers.count("Idempotency-Key"), 1u) << c.key;
        EXPECT_EQ(headers.find("Idempotency-Key")->second, c.header);
    }
}

TEST_F(TransportTest, NetworkFailureIsNoAnswer)
{
    const TransferResult result = OrbelDelivery::postReport(requestTo(closedLoopbackUrl()));
    EXPECT_EQ(result.ending, TransferResult::Ending::Failed);
    EXPECT_EQ(result.errorCode, 7) << "libcurl's number for a refused connection";
    EXPECT_FALSE(result.answered());
    EXPECT_FALSE(result.delivered());
    EXPECT_EQ(result.httpStatus, 0);
}

TEST_F(TransportTest, BodyAndRequestHeadersReachTheServer)
{
    TransferRequest request = requestTo(m_server.url());
    request.extraHeaders = {"X-Orbel-Test: first", "X-Orbel-Other: second"};
    ASSERT_TRUE(OrbelDelivery::postReport(request).delivered());

    const std::vector<RecordedRequest> requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& received = requests.front();
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.path, "/report");
    EXPECT_EQ(received.body, std::string("a=1\0b=2", 7));
    const auto header = [&](const char* name) {
        const auto found = received.headers.find(name);
        return found == received.headers.end() ? std::string("(none)") : found->second;
    };
    EXPECT_EQ(header("X-Orbel-Test"), "first");
    EXPECT_EQ(header("X-Orbel-Other"), "second");
    EXPECT_EQ(header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(header("Content-Length"), "7");
}

// The caller names the headers it wants, in any case; it gets their values, trimmed, under
// the name it asked for, and nothing else.
TEST_F(TransportTest, AskedForResponseHeadersComeBack)
{
    m_server.setStatus(503);
    m_server.addResponseHeader("Retry-After", "120");
    m_server.addResponseHeader("X-Not-Asked", "no");
    TransferRequest request = requestTo(m_server.url());
    request.responseHeaderNames = {"retry-after", "X-Missing"};

    const TransferResult result = OrbelDelivery::postReport(request);
    EXPECT_EQ(result.httpStatus, 503);
    EXPECT_FALSE(result.delivered());
    EXPECT_EQ(result.headers, (Headers{{"retry-after", "120"}}));

    // A body larger than libcurl sends without asking first: the 100 Continue's headers (none)
    // are not mixed into the final answer's.
    request.body = QByteArray(2 * 1024 * 1024, 'x');
    request.responseHeaderNames = {"Retry-After"};
    EXPECT_EQ(OrbelDelivery::postReport(request).headers, (Headers{{"Retry-After", "120"}}));
}

// Closing the idle connections of every thread (as the end of the process does) makes the
// thread's next transfer open a new one; until then the connection is reused.
TEST(ThreadConnectionsTest, ClosedIdleConnectionsAreOpenedAfresh)
{
    OrbelDelivery::ensureCurlGlobalInit();
    LoopbackServer server(LoopbackServer::KeepAlive::On);
    TransferRequest request;
    request.url = server.url();
    request.body = "k=v";
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(OrbelDelivery::postReport(request).delivered());
    OrbelDelivery::closeIdleConnections();
    ASSERT_TRUE(OrbelDelivery::postReport(request).delivered());

    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].remotePort, requests[1].remotePort);
    EXPECT_NE(requests[1].remotePort, requests[2].remotePort);
    // Or the server would wait for the idle connection to time out when it stops.
    OrbelDelivery::closeIdleConnections();
}

// This machine's established TCP connections to 127.0.0.1:@p port, from the client's side.
int connectionsTo(int port)
{
    std::ifstream table("/proc/net/tcp");
    char remote[16];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    int count = 0;
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        count += peer == remote && state == "01" ? 1 : 0;
    }
    return count;
}

// A thread that has posted keeps its connection for the next report, and lets it go about two
// seconds after its last one: a drained host holds no socket of the server's.
TEST(ThreadConnectionsTest, IdleConnectionsGoSoonAfterTheLastTransfer)
{
    OrbelDelivery::ensureCurlGlobalInit();
    LoopbackServer server(LoopbackServer::KeepAlive::On);
    TransferRequest request;
    request.url = server.url();
    request.body = "k=v";
    // The thread stays alive throughout: its end would close its connection anyway.
    std::promise<std::chrono::steady_clock::time_point> posted;
    std::promise<void> finished;
    std::thread poster([&request, &posted, &finished] {
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(OrbelDelivery::postReport(request).delivered());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(OrbelDelivery::postReport(request).delivered());
        posted.set_value(std::chrono::steady_clock::now());
        finished.get_future().wait();
    });
    const auto lastTransferEnd = posted.get_future().get();
    EXPECT_EQ(connectionsTo(server.port()), 1) << "kept for the next report";
    while (connectionsTo(server.port()) > 0
           && std::chrono::steady_clock::now() - lastTransferEnd < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto heldFor = std::chrono::steady_clock::now() - lastTransferEnd;
    finished.set_value();
    poster.join();

    EXPECT_EQ(connectionsTo(server.port()), 0);
    EXPECT_GE(heldFor, std::chrono::milliseconds(1500));
    EXPECT_LT(heldFor, std::chrono::seconds(8)) << "well before the pool thread expires, 30 s on";
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].remotePort, requests[2].remotePort) << "reused within the idle time";
}

std::atomic<bool> g_stop{false};

bool stopAsked()
{
    return g_stop.load();
}

// A transfer waiting on a silent server is aborted as soon as it is asked to stop and woken,
// not at its next tick; a transfer that is never asked runs to its answer. The stop is asked as
// soon as the server holds the connection, so nearly the whole second before the first tick is
// left for a loaded machine.
TEST_F(TransportTest, StopRequestAbortsAWaitingTransferWhenWoken)
{
    RawSocketServer silent(RawSocketServer::Behaviour::NeverAnswer);
    TransferRequest request = requestTo(silent.url());
    request.stopRequested = &stopAsked;
    std::thread stopper([&silent] {
        for (int waited = 0; silent.heldConnections() == 0 && waited < 30000; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        g_stop = true;
        OrbelDelivery::wakeEveryTransfer();
    });
    const auto start = std::chrono::steady_clock::now();
    const TransferResult result = OrbelDelivery::postReport(request);
    const auto waited = std::chrono::steady_clock::now() - start;
    stopper.join();

    EXPECT_EQ(result.ending, TransferResult::Ending::Stopped);
    EXPECT_EQ(result.errorCode, 42) << "libcurl's number for an abort";
    EXPECT_FALSE(result.answered());
    // Well short of the one-second tick that would otherwise be the first look at the flag.
    EXPECT_LT(waited, std::chrono::milliseconds(900));

    g_stop = false;
    request.url = m_server.url();
    EXPECT_TRUE(OrbelDelivery::postReport(request).delivered());
}

} // namespace
