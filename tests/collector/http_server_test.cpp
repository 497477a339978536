// The event-loop HTTP server against raw sockets on 127.0.0.1: routes and answers from other
// threads, keep-alive and pipelining, hostile framing and limits, TLS and its reload, stop.
#include "collector/HttpTestClient.h"
#include "http/HttpServer.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

using namespace OrbelCollector;
using namespace std::chrono_literals;

namespace {

// How long a test waits for something that should happen at once: generous, since a loaded
// machine may be slow to schedule it, and far short of any timer a fault would leave it to.
constexpr auto kEventWait = 10000ms;

// Polls done() every 5 ms on the calling thread, so the predicate must read atomics or take a lock
// when server threads write what it looks at. The condition is tested before the clock, so one
// that already holds returns true without a sleep.
template <typename Done> bool waitFor(Done done, std::chrono::milliseconds limit = kEventWait)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

/** Answers given to responders on threads of the test's own, after a delay. */
class LateAnswers
{
public:
    // Joining here keeps a std::thread from being destroyed while joinable, which would end the
    // process.
    ~LateAnswers() { join(); }

    // Returns at once: the delay is slept on a new thread, so a route on an event loop can call
    // this without holding up its other connections.
    void answer(HttpResponder responder, HttpResponse response, std::chrono::milliseconds delay)
    {
        // Routes call this from more than one loop thread, and join() may run at the same time.
        std::lock_guard<std::mutex> lock(m_mutex);
        // The lambda is mutable because it moves the captured response out when it sends; each
        // thread owns its responder and response and shares nothing with the others.
        m_threads.emplace_back(
            [responder = std::move(responder), response = std::move(response), delay]() mutable {
                std::this_thread::sleep_for(delay);
                responder.send(std::move(response));
            });
    }

    void join()
    {
        // The threads are swapped out under the lock and joined after it is released, so an
        // answer() on another thread never waits for the sleeps. A second call finds an empty
        // vector and does nothing, which lets TearDown and the destructor both call it.
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            threads.swap(m_threads);
        }
        for (std::thread& thread : threads)
            thread.join();
    }

private:
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

// Fixture with one server and a set of routes, each made to show one behaviour: an answer at once,
// late, never, from a worker thread, or in pieces. The handlers capture the fixture and write its
// fields, so the server has to stop while those fields are still alive; TearDown sees to that.
class HttpServerTest : public ::testing::Test
{
protected:
    // Routes are registered before start(). A second call within a test replaces the server, and
    // the one before it is destroyed by the assignment.
    void startServer(HttpServerOptions options)
    {
        m_server = std::make_unique<HttpServer>(std::move(options));
        m_server->blockingRoute(
            "GET", exactPath("/echo"), [this](const HttpRequest& request, HttpResponse& response) {
                // A plain field, not an atomic: tests look at it only after they have read the
                // answer to the request that set it.
                m_blockingThread = std::this_thread::get_id();
                // Joins what the server parsed into one line, so a test checks it in a single
                // comparison. The header is asked for as "x-TEST" while the client sends "X-Test",
                // which shows that names match without regard to case.
                response.setContent(request.method + "|" + request.path + "|" + request.param("q")
                                        + "|" + request.header("x-TEST") + "|" + request.peerAddress
                                        + "|" + (request.tls ? "tls" : "plain"),
                                    "text/plain");
                response.setHeader("X-Answer", "yes");
            });
        // Answers from another thread, later, as a report waiting for its commit does.
        m_server->route("POST", pathPrefix("/report"),
                        [this](HttpRequest request, HttpResponder responder) {
                            m_loopThread = std::this_thread::get_id();
                            m_lastPath = request.path;
                            // Built on the loop thread, before the responder moves to the late
                            // thread; from there on only that thread touches either.
                            HttpResponse response = plainResponse(200, "stored " + request.body);
                            m_late.answer(std::move(responder), std::move(response), 50ms);
                        });
        // Takes bodies past maxBodyBytes, up to hardBodyBytes, as the report route does.
        m_server->route(
            "POST", exactPath("/large"),
            [](HttpRequest request, HttpResponder responder) {
                // Answers with the size alone, so a body of 2000 bytes gives "got 2000", the 8
                // bytes the tests expect as Content-Length.
                responder.send(plainResponse(200, "got " + std::to_string(request.body.size())));
            },
            {}, OversizedBodies::Taken);
        m_server->route(
            "GET", exactPath("/slow"), [this](HttpRequest request, HttpResponder responder) {
                // The 300 ms are long enough for the requests pipelined behind this one to have
                // their answers ready first.
                m_late.answer(std::move(responder), plainResponse(200, request.param("n")), 300ms);
            });
        m_server->route("GET", exactPath("/fast"),
                        [](HttpRequest request, HttpResponder responder) {
                            responder.send(plainResponse(200, request.param("n")));
                        });
        m_server->route("GET", exactPath("/never"), [this](HttpRequest, HttpResponder responder) {
            // Keeps the responder so the request stays unanswered until a test sends through it or
            // TearDown clears the list. Loop threads push here while the test thread reads, hence
            // the lock.
            std::lock_guard<std::mutex> lock(m_heldMutex);
            m_held.push_back(std::move(responder));
        });
        // Pieces made on a worker thread, as an export pages through the store.
        m_server->blockingRoute("GET", exactPath("/stream"),
                                [](const HttpRequest& request, HttpResponse& response) {
                                    // Pieces and position are shared pointers because the stream
                                    // function goes on being called after this route has returned,
                                    // when its locals are gone. The empty third piece is there on
                                    // purpose: written as a chunk of length zero it would end a
                                    // chunked body before "ccc".
                                    auto pieces = std::make_shared<std::vector<std::string>>(
                                        std::vector<std::string>{"a", "bb", "", "ccc"});
                                    const bool fail = request.hasParam("fail");
                                    auto next = std::make_shared<size_t>(0);
                                    response.setStream(
                                        [pieces, next, fail](std::string* chunk, bool* last) {
                                            // With "fail" the first call finds *next at 0 and
                                            // gives "a"; the second finds 1 and returns false, so
                                            // the stream breaks after some of the body has already
                                            // been sent.
                                            if (fail && *next == 1)
                                                return false;
                                            *chunk = (*pieces)[(*next)++];
                                            *last = *next == pieces->size();
                                            // True means the piece is good, and *last tells
                                            // whether it is the final one: after "ccc" *next is 4,
                                            // the number of pieces, so the stream ends there.
                                            return true;
                                        },
                                        "text/csv");
                                });
        // Fields a route should not set, or set with a line break inside.
        m_server->route("GET", exactPath("/framed"), [](HttpRequest, HttpResponder responder) {
            HttpResponse response = plainResponse(200, "ok");
            // Put on the wire as it stands, this value would add a Set-Cookie field of its own.
            // The three fields after it contradict the framing the server has to choose for a body
            // of two bytes.
            response.setHeader("X-Note", "a\r\nSet-Cookie: b");
            response.setHeader("Content-Length", "99");
            response.setHeader("Connection", "keep-alive");
            response.setHeader("Transfer-Encoding", "gzip");
            responder.send(std::move(response));
        });
        // Pieces without end, for a client that stops reading.
        m_server->blockingRoute("GET", exactPath("/endless"),
                                [this](const HttpRequest&, HttpResponse& response) {
                                    response.setStream(
                                        [this](std::string* chunk, bool* last) {
                                            // Tells the test that the stream has begun; it is
                                            // atomic because the count is made on a server thread.
                                            m_endlessPieces.fetch_add(1);
                                            // Pieces of 64 KiB fill the socket buffers of a client
                                            // that does not read after a modest number of calls.
                                            chunk->assign(size_t{64} * 1024, 'x');
                                            *last = false;
                                            return true;
                                        },
                                        "text/csv");
                                });
        std::string error;
        // A fatal assertion needs a function that returns void, and it leaves only this function,
        // not the test that called it.
        ASSERT_TRUE(m_server->start(&error)) << error;
    }

    void TearDown() override
    {
        // Null when a test builds its own local server or ends before startServer. Stopping comes
        // first so that no handler runs any more while the late answers and held responders below
        // are cleared.
        if (m_server)
            m_server->stop(2000ms);
        m_late.join();
        std::lock_guard<std::mutex> lock(m_heldMutex);
        m_held.clear();
    }

    // Short timers, so tests that wait for one to run out stay quick, and a body limit of 1000
    // that a small request can cross. A test that must prove which timer acted raises the others
    // to a minute.
    static HttpServerOptions quickOptions()
    {
        HttpServerOptions options;
        options.loopThreads = 2; // connections on two loops, answered from other threads too
        options.keepAliveIdle = 400ms;
        options.headDeadline = 1200ms;
        options.bodyDeadline = 1200ms;
        options.maxBodyBytes = 1000;
        return options;
    }

    // No test picks the port of the fixture's server: it is asked of the server, so call this only
    // after startServer.
    int port() const { return m_server->port(); }

    // Declared first and so destroyed last, after the fields its handlers use; that is why
    // TearDown stops it explicitly instead of leaving it to the destructor.
    std::unique_ptr<HttpServer> m_server;
    LateAnswers m_late;
    std::thread::id m_blockingThread;
    std::thread::id m_loopThread;
    std::string m_lastPath;
    // Guards m_held, which loop threads fill and the test thread reads.
    std::mutex m_heldMutex;
    std::vector<HttpResponder> m_held;
    std::atomic<int> m_endlessPieces{0};
};

TEST_F(HttpServerTest, RequestReachesItsRouteAndAnswersComeFromOtherThreads)
{
    startServer(quickOptions());
    RawHttpClient client(port());
    ASSERT_TRUE(client.connected());

    // Both "%20" and "+" have to come out as spaces, and "&other=1" must not leak into q, so the
    // echo shows "a b c".
    client.send("GET /echo?q=a%20b+c&other=1 HTTP/1.1\r\nHost: x\r\nX-Test: Mixed Case\r\n\r\n");
    RawHttpClient::Response echo = client.readResponse();
    EXPECT_EQ(echo.status, 200);
    EXPECT_EQ(echo.body, "GET|/echo|a b c|Mixed Case|127.0.0.1|plain");
    EXPECT_NE(echo.head.find("\r\nX-Answer: yes\r\n"), std::string::npos) << echo.head;
    EXPECT_NE(m_blockingThread, std::this_thread::get_id());

    // The same connection, a body, and an answer sent later from a thread of the test's own.
    client.send("POST /report/in HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    RawHttpClient::Response stored = client.readResponse();
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(stored.body, "stored hello");
    EXPECT_EQ(m_lastPath, "/report/in");
    // The plain route ran on an event loop and the blocking one elsewhere, so a slow blocking
    // handler does not hold up a loop.
    EXPECT_NE(m_loopThread, m_blockingThread);
}

TEST_F(HttpServerTest, OnlyARouteThatTakesOversizedBodiesReadsThemUpToTheHardCap)
{
    HttpServerOptions options = quickOptions();
    // Three times maxBodyBytes: 2000 bytes are too many for an ordinary route but fine for /large,
    // and 3001 are one too many for /large as well.
    options.hardBodyBytes = 3000;
    startServer(options);
    // Chunk sizes are hexadecimal: 7d0 is 2000.
    const std::string chunked2000 = "7d0\r\n" + std::string(2000, 'a') + "\r\n0\r\n\r\n";
    // bb8 is 3000, exactly the hard cap, so it is the single byte of the second chunk that crosses
    // it. No length is declared, so the server can only find out by counting as the bytes come.
    const std::string chunked3001 = "bb8\r\n" + std::string(3000, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n";
    const std::pair<std::string, std::string> cases[] = {
        {"POST /large HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'a'),
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\ngot 2000"},
        {"POST /large HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked2000,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\ngot 2000"},
        {"POST /large HTTP/1.1\r\nHost: x\r\nContent-Length: 3001\r\nExpect: "
         "100-continue\r\n\r\n",
         "HTTP/1.1 413 Content Too Large\r\n"},
        {"POST /large HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked3001,
         "HTTP/1.1 413 Content Too Large\r\n"},
        {"POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\nExpect: "
         "100-continue\r\n\r\n",
         "HTTP/1.1 413 Content Too Large\r\n"},
    };
    for (const auto& [request, answer] : cases) {
        SCOPED_TRACE(request.substr(0, 60));
        RawHttpClient client(port());
        client.send(request);
        bool closed = false;
        // Only the start is compared, since a refusal has more fields after its status line. For
        // the requests with Expect this also proves that no "100 Continue" came before the 413. An
        // accepted request leaves its connection open, so whether it closed within the wait is not
        // checked.
        EXPECT_EQ(client.readUntilClosed(800ms, &closed).substr(0, answer.size()), answer);
    }
    // Answered and refused bodies alike must have given back what they held; a leak here would
    // slowly eat the budget for later requests.
    EXPECT_EQ(m_server->bufferedBodyBytes(), 0u);
}

TEST_F(HttpServerTest, HeadIsServedByTheGetRouteWithoutItsBody)
{
    startServer(quickOptions());
    RawHttpClient client(port());
    client.send("HEAD /fast?n=12345 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    // The Content-Length is that of the body GET would send, "12345", while nothing follows the
    // blank line.
    EXPECT_EQ(client.readUntilClosed(2000ms, &closed),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, StreamedBodyIsSentInChunksAndTheConnectionKept)
{
    startServer(quickOptions());
    RawHttpClient client(port());
    // The second request goes out with the first, so it is answered only if the stream was ended
    // exactly and the connection kept. Its "Connection: close" then lets the client read up to the
    // end.
    client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"
                "GET /fast?n=after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    // The empty piece leaves no trace: chunks of 1, 2 and 3 bytes, then the zero chunk that ends
    // the body.
    EXPECT_EQ(client.readUntilClosed(3000ms, &closed),
              "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\nTransfer-Encoding: chunked\r\n\r\n"
              "1\r\na\r\n2\r\nbb\r\n3\r\nccc\r\n0\r\n\r\n"
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
              "Connection: close\r\n\r\nafter");
    EXPECT_TRUE(closed);

    // A stream that fails midway ends the connection with no last chunk, so the client knows.
    RawHttpClient failing(port());
    failing.send("GET /stream?fail=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    // The status line had gone out before the failure, so it still says 200; the missing "0" chunk
    // is the only sign that the body is incomplete.
    EXPECT_EQ(failing.readUntilClosed(3000ms, &closed),
              "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\nTransfer-Encoding: chunked\r\n\r\n"
              "1\r\na\r\n");
    EXPECT_TRUE(closed);

    // HTTP/1.0 cannot read chunks: the body's end is the connection's.
    RawHttpClient old(port());
    old.send("GET /stream HTTP/1.0\r\n\r\n");
    // No chunk sizes and no length: "a", "bb" and "ccc" run together, and "Connection: close"
    // announces how the body ends.
    EXPECT_EQ(old.readUntilClosed(3000ms, &closed),
              "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\nConnection: close\r\n\r\nabbccc");
    EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, TheServerFramesEveryAnswerAndNoFieldValueEndsTheHead)
{
    startServer(quickOptions());
    RawHttpClient client(port());
    client.send("GET /framed HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    // The line break is taken out of X-Note, so the text after it stays part of the value. The
    // route's length of 99, its keep-alive and its gzip coding give way to the server's own
    // framing: 2 bytes, then close.
    EXPECT_EQ(client.readUntilClosed(3000ms, &closed),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Note: aSet-Cookie: b\r\n"
              "Content-Length: 2\r\nConnection: close\r\n\r\nok");
    EXPECT_TRUE(closed);

    // HEAD of a stream: its head alone, no chunk, and the connection goes on.
    RawHttpClient head(port());
    // A chunk sent by mistake after the first head would stand before the second status line and
    // break the comparison.
    head.send("HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n"
              "GET /fast?n=after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.readUntilClosed(3000ms, &closed),
              "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\nTransfer-Encoding: chunked\r\n\r\n"
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
              "Connection: close\r\n\r\nafter");
    EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, AStreamToAClientThatStopsReadingEndsAtTheWriteDeadline)
{
    HttpServerOptions options = quickOptions();
    options.writeDeadline = 300ms;
    startServer(options);
    RawHttpClient client(port());
    client.send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
    // Needed before the next wait: with the connection not yet accepted, openConnections() would
    // be 0 and the test would pass without having streamed anything.
    ASSERT_TRUE(waitFor([this] { return m_endlessPieces.load() > 0; }));
    // The client reads nothing: once the socket's buffers are full a piece waits on its write,
    // no further piece is made, and the deadline ends the connection.
    EXPECT_TRUE(waitFor([this] { return m_server->openConnections() == 0; }));
}

TEST_F(HttpServerTest, UnknownPathIsNotFound)
{
    startServer(quickOptions());
    RawHttpClient client(port());
    client.send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
    RawHttpClient::Response response = client.readResponse();
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "not found\n");
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder)
{
    startServer(quickOptions());
    RawHttpClient client(port());
    // The first is answered last by its handler; the answers still come in request order.
    client.send("GET /slow?n=one HTTP/1.1\r\nHost: x\r\n\r\n"
                "GET /fast?n=two HTTP/1.1\r\nHost: x\r\n\r\n"
                "POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nthree"
                "GET /fast?n=four HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Four reads on one connection, in the order sent. /fast has "two" ready long before /slow
    // gives "one" after 300 ms, so a server that wrote answers as they came would fail here.
    std::vector<std::string> bodies(4);
    for (std::string& body : bodies)
        body = client.readResponse().body;
    EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "stored three", "four"}));
    EXPECT_TRUE(client.closesWithin(1000ms));
}

// Only the idle time can close these within the wait: every other deadline is a minute.
TEST_F(HttpServerTest, IdleKeptConnectionIsClosedAfterTheIdleTime)
{
    HttpServerOptions options = quickOptions();
    options.headDeadline = 60000ms;
    options.bodyDeadline = 60000ms;
    startServer(options);
    RawHttpClient used(port());
    used.send("GET /fast?n=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(used.readResponse().status, 200);
    RawHttpClient silent(port()); // never sends a byte

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(used.closesWithin(kEventWait));
    EXPECT_TRUE(silent.closesWithin(kEventWait));
    // Less than the 400 ms idle time because the clock starts only after the first answer was
    // read, when that connection's timer was already running; the margin still rules out a close
    // at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(waitFor([this] { return m_server->openConnections() == 0; }));
}

// The head would take half a minute to drip in whole; a deadline counted afresh at each byte
// would let it through and answer it.
TEST_F(HttpServerTest, HeadSentByteByByteMeetsTheHeadDeadline)
{
    startServer(quickOptions());
    RawHttpClient client(port());
    // About 295 bytes at 100 ms each, against a head deadline of 1200 ms, so only a dozen or so
    // arrive before the time is up. The pauses are also shorter than the 400 ms idle time.
    const std::string head
        = "GET /fast?n=1 HTTP/1.1\r\nHost: x\r\nX-Drip: " + std::string(250, 'a') + "\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    std::string answer;
    for (size_t i = 0; i < head.size() && !closed; ++i) {
        // A send fails once the server has closed; the loop then ends and what was answered is
        // judged below.
        if (!client.send(head.substr(i, 1)))
            break;
        // Serves as the pause between two bytes and also picks up the answer, which may come at
        // any point of the drip.
        answer += client.readUntilClosed(100ms, &closed);
    }
    if (!closed)
        answer += client.readUntilClosed(2000ms, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kEventWait);
}

// Each is answered with its status and the connection closed; the bytes after the head (which a
// proxy in front may have read differently) are never taken as a request of their own.
TEST_F(HttpServerTest, HostileFramingIsRefusedAndTheConnectionClosed)
{
    const std::vector<HostileCase> cases = hostileFramingCases();
    startServer(quickOptions());
    for (const HostileCase& hostile : cases) {
        SCOPED_TRACE(hostile.name);
        RawHttpClient client(port());
        ASSERT_TRUE(client.connected());
        client.send(hostile.request);
        bool closed = false;
        const std::string answer = client.readUntilClosed(3000ms, &closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(answer.rfind(hostile.statusLine, 0), 0u) << answer;
        // The search starts at 1 to step over the first status line, so any match is a second
        // answer, made from bytes that belonged to the refused request.
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << answer;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    }
}

TEST_F(HttpServerTest, ContinueIsSentOnlyForABodyWithinTheLimit)
{
    startServer(quickOptions());
    RawHttpClient client(port());
    client.send("POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                "Expect: 100-continue\r\n\r\n");
    // The body is held back until this interim answer has arrived, as a client that sends Expect
    // does; a server that waited for the body first would leave both sides waiting.
    RawHttpClient::Response interim = client.readResponse();
    EXPECT_EQ(interim.status, 100);
    EXPECT_EQ(interim.head, "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("hello");
    RawHttpClient::Response final = client.readResponse();
    EXPECT_EQ(final.status, 200);
    EXPECT_EQ(final.body, "stored hello");
}

// What a group commit needs to keep its batch open for a report whose body is still coming.
TEST_F(HttpServerTest, HeadHookRunsBeforeTheBodyAndItsStateReachesTheHandler)
{
    // Counts its own destruction, which shows the test when the server has let go of the last
    // reference to the state.
    struct Begun
    {
        explicit Begun(std::atomic<int>* ended)
            : m_ended(ended)
        {
        }
        ~Begun() { ++*m_ended; }
        std::atomic<int>* m_ended;
    };
    std::atomic<int> begun{0};
    std::atomic<int> ended{0};
    std::atomic<bool> handlerSawState{false};
    // Built here because startServer registers only its own routes and starts at once, while this
    // test needs a route with a head hook.
    m_server = std::make_unique<HttpServer>(quickOptions());
    m_server->route(
        "POST", exactPath("/begun"),
        [&](HttpRequest request, HttpResponder responder) {
            handlerSawState = request.headState != nullptr;
            responder.send(plainResponse(200, request.body));
        },
        [&](const HttpRequest& head) {
            ++begun;
            EXPECT_EQ(head.header("content-length"), "5");
            return std::make_shared<Begun>(&ended);
        });
    std::string error;
    ASSERT_TRUE(m_server->start(&error)) << error;

    RawHttpClient client(m_server->port());
    client.send("POST /begun HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
    waitFor([&begun] { return begun > 0; });
    // No byte of the body has been sent yet, so the hook ran on the head alone and its state is
    // still being held.
    EXPECT_EQ(begun, 1);
    EXPECT_EQ(ended, 0);
    client.send("hello");
    EXPECT_EQ(client.readResponse().body, "hello");
    EXPECT_TRUE(handlerSawState);
    EXPECT_EQ(ended, 1);

    // A body that never comes whole: the state goes with the connection.
    {
        RawHttpClient gone(m_server->port());
        gone.send("POST /begun HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhe");
        // Waiting inside the block makes sure the hook has run before the client goes away with
        // only 2 of its 5 bytes sent; otherwise there might be no state to release.
        waitFor([&begun] { return begun == 2; });
    }
    waitFor([&ended] { return ended == 2; });
    EXPECT_EQ(ended, 2);
}

// Waits, generously, until the server holds @p bytes of bodies.
bool holdsBodyBytes(const HttpServer& server, size_t bytes)
{
    const auto deadline = std::chrono::steady_clock::now() + 5000ms;
    while (server.bufferedBodyBytes() != bytes && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // Puts the amount actually held into the log, which the caller's assertion on a bool could not
    // show.
    if (server.bufferedBodyBytes() != bytes)
        ADD_FAILURE() << "holds " << server.bufferedBodyBytes() << " bytes, not " << bytes;
    return server.bufferedBodyBytes() == bytes;
}

// Sends a request that is valid and within maxBodyBytes but does not fit the memory budget, so the
// answer is 503 with a time to retry, not 413. A given from makes the client connect from that
// address.
void expectRefusedForMemory(int port, const std::string& request, const char* from = nullptr)
{
    RawHttpClient client(port, from);
    ASSERT_TRUE(client.connected());
    client.send(request);
    bool closed = false;
    const std::string answer = client.readUntilClosed(5000ms, &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nRetry-After: 2\r\n"), std::string::npos) << answer;
}

// The declared length and the bytes sent are separate, so a test can leave a body unfinished:
// post(1000, "abc") still owes 997 bytes.
std::string post(size_t declared, const std::string& bytes)
{
    return "POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(declared)
           + "\r\n\r\n" + bytes;
}

TEST_F(HttpServerTest, BodiesHoldTheBudgetByTheBytesThatCameNotByTheLengthDeclared)
{
    HttpServerOptions options = quickOptions();
    options.bodyDeadline = 60000ms; // the slow bodies stay unfinished however slow the test is
    options.maxBufferedBodyBytes = 1500;
    startServer(options);

    // Heads that declare the whole budget and send three bytes hold three bytes each.
    std::vector<std::unique_ptr<RawHttpClient>> promising;
    // Together they declare 4000 bytes against a budget of 1500, yet hold only 4 x 3 = 12.
    for (int i = 0; i < 4; ++i) {
        promising.push_back(std::make_unique<RawHttpClient>(port()));
        promising.back()->send(post(1000, "abc"));
    }
    ASSERT_TRUE(holdsBodyBytes(*m_server, 12));
    RawHttpClient honest(port());
    // 12 + 900 = 912 fits. Counted by declared length, the four before it would have used up the
    // budget.
    honest.send(post(900, std::string(900, 'h')));
    EXPECT_EQ(honest.readResponse().status, 200);

    // Bytes that really came fill it: 990 more of the first.
    promising[0]->send(std::string(990, 'c'));
    // The first body now has 993 bytes and the other three 3 each: 1002. Waiting for that figure
    // matters, since the refusals below depend on these bytes having been counted.
    ASSERT_TRUE(holdsBodyBytes(*m_server, 1002));
    // A length that cannot fit now is refused at its head; a chunked body when its bytes pass.
    expectRefusedForMemory(port(), post(600, std::string(600, 'a')));
    // 258 is 600 in hexadecimal. With 1002 held, 498 bytes are left, so this body runs over
    // partway through, at a point its head could not have told.
    expectRefusedForMemory(port(), "POST /report HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                   "chunked\r\n\r\n258\r\n"
                                       + std::string(600, 'a') + "\r\n0\r\n\r\n");
    RawHttpClient small(port());
    // 1002 + 400 = 1402 still fits: a refusal turns away the request that is too large, not the
    // ones after it.
    small.send(post(400, std::string(400, 'b')));
    EXPECT_EQ(small.readResponse().status, 200);

    // 3 + 990 + 7 = 1000 completes the body, so a slow upload that was already taken in is
    // answered despite the refusals around it.
    promising[0]->send(std::string(7, 'c'));
    EXPECT_EQ(promising[0]->readResponse().status, 200);
    promising.clear();
    // Answered or gone, the bodies give their share back.
    EXPECT_TRUE(holdsBodyBytes(*m_server, 0));
    RawHttpClient third(port());
    // The same 600 bytes that were refused above are taken now that nothing is held.
    third.send(post(600, std::string(600, 'a')));
    EXPECT_EQ(third.readResponse().status, 200);
}

TEST_F(HttpServerTest, OneAddressHoldsNoMoreThanItsShareOfTheBudget)
{
    HttpServerOptions options = quickOptions();
    options.bodyDeadline = 60000ms;
    options.maxBufferedBodyBytes = 1500;
    options.maxAddressBodyBytes = 1000;
    startServer(options);
    {
        RawHttpClient probe(port(), "127.0.0.2");
        if (!probe.connected())
            GTEST_SKIP() << "no route from 127.0.0.2 on this machine";
    }

    // Two slow bodies of one address, of which 900 and 100 bytes came, hold its whole share...
    RawHttpClient first(port(), "127.0.0.2");
    first.send(post(950, std::string(900, 'a')));
    RawHttpClient second(port(), "127.0.0.2");
    // Fixes the order: the 900 bytes must be counted before the second body starts, or it would
    // not be certain which of the two goes over the share.
    ASSERT_TRUE(holdsBodyBytes(*m_server, 900));
    second.send("POST /report HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n"
                + std::string(100, 'a') + "\r\n");
    ASSERT_TRUE(holdsBodyBytes(*m_server, 1000));
    // 900 + 100 is exactly the share and is allowed; this byte would make 1001. The total budget
    // of 1500 is far off, so only the limit per address can refuse it.
    second.send("1\r\na\r\n");
    bool closed = false;
    const std::string refused = second.readUntilClosed(5000ms, &closed);
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
    expectRefusedForMemory(port(), post(200, std::string(200, 'a')), "127.0.0.2");

    // ...and the other addresses still have theirs.
    RawHttpClient other(port());
    // This client does not ask for 127.0.0.2. Its 450 bytes fit beside the 900 still held, as 1350
    // is under 1500.
    other.send(post(450, std::string(450, 'o')));
    EXPECT_EQ(other.readResponse().status, 200);
    // The last 50 of the 950 declared: a body already under way can finish even though its address
    // was just refused others.
    first.send(std::string(50, 'a'));
    EXPECT_EQ(first.readResponse().status, 200);
}

// The idle connections are closed while the request in flight is still unanswered, and the
// stop ends with its answer, long before the idle time or the drain bound (a minute each).
TEST_F(HttpServerTest, StopClosesIdleConnectionsAtOnceAndAnswersWhatIsInFlight)
{
    HttpServerOptions options = quickOptions();
    options.keepAliveIdle = 60000ms;
    options.headDeadline = 60000ms;
    startServer(options);
    std::vector<std::unique_ptr<RawHttpClient>> idle;
    for (int i = 0; i < 5; ++i) {
        idle.push_back(std::make_unique<RawHttpClient>(port()));
        idle.back()->send("GET /fast?n=1 HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(idle.back()->readResponse().status, 200);
    }
    auto inFlight = std::make_unique<RawHttpClient>(port());
    inFlight->send("GET /never HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto held = [this] {
        std::lock_guard<std::mutex> lock(m_heldMutex);
        return m_held.size();
    };
    // The stop must find the request already with its handler; begun earlier, it might close the
    // connection as an idle one.
    ASSERT_TRUE(waitFor([&held] { return held() == 1; }));

    // On its own thread because stop() blocks until the held request is answered, and that answer
    // comes from this one.
    std::thread stopper([this] { m_server->stop(60000ms); });
    for (auto& client : idle)
        EXPECT_TRUE(client->closesWithin(kEventWait));
    // Taken before the answer is sent, so the bound below covers the answer, its reading and the
    // end of the stop.
    const auto answeredAt = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(m_heldMutex);
        m_held.front().send(plainResponse(200, "late"));
    }
    RawHttpClient::Response late = inFlight->readResponse(kEventWait);
    // As clients do on "Connection: close".
    inFlight.reset();
    stopper.join();

    EXPECT_EQ(late.status, 200);
    EXPECT_EQ(late.body, "late");
    // The request did not ask for a close; the server adds it because it is stopping, so the
    // client does not reuse the connection.
    EXPECT_NE(late.head.find("\r\nConnection: close\r\n"), std::string::npos) << late.head;
    EXPECT_LT(std::chrono::steady_clock::now() - answeredAt, kEventWait);
    // After the stop nothing listens on the port any more, so a new connection is refused.
    EXPECT_FALSE(RawHttpClient(port()).connected());
}

TEST_F(HttpServerTest, StopEndsWithinItsBoundWhenAHandlerNeverAnswers)
{
    startServer(quickOptions());
    RawHttpClient client(port());
    client.send("GET /never HTTP/1.1\r\nHost: x\r\n\r\n");
    // Without this wait the stop could come before the handler had the request, and there would be
    // nothing unanswered to hold it up.
    ASSERT_TRUE(waitFor([this] {
        std::lock_guard<std::mutex> lock(m_heldMutex);
        return !m_held.empty();
    }));
    const auto start = std::chrono::steady_clock::now();
    m_server->stop(300ms);
    // Short of the 5 s a stop given no bound would wait; the unanswered handler holds it to none.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
    EXPECT_TRUE(client.closesWithin(kEventWait));
}

TEST_F(HttpServerTest, TlsServesAndAReloadThatFailsKeepsTheOldCertificate)
{
    TlsFiles files;
    ASSERT_TRUE(files.make("first")) << "openssl could not make the test certificate";
    HttpServerOptions options = quickOptions();
    options.tlsCertificateFile = files.cert();
    options.tlsKeyFile = files.key();
    startServer(options);
    ASSERT_TRUE(m_server->tls());
    const std::string request = "GET /echo?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

    TlsExchange before = tlsRequest(port(), request);
    ASSERT_TRUE(before.ok);
    EXPECT_EQ(before.commonName, "first");
    // The empty field between the two bars is X-Test, which this request does not send; "tls" at
    // the end shows that the handler can tell the connection is encrypted.
    EXPECT_NE(before.answer.find("GET|/echo|1||127.0.0.1|tls"), std::string::npos) << before.answer;

    // A certificate file cut short: the reload fails and the old certificate stays.
    std::ofstream(files.cert(), std::ios::trunc) << "-----BEGIN CERTIFICATE-----\nMIIB\n";
    std::string error;
    EXPECT_FALSE(m_server->reloadTls(&error));
    // The message has to name the file, so whoever runs the server can see which one to mend.
    EXPECT_NE(error.find(files.cert()), std::string::npos) << error;
    TlsExchange kept = tlsRequest(port(), request);
    EXPECT_TRUE(kept.ok);
    EXPECT_EQ(kept.commonName, "first");

    // Writes a new pair at the paths given in the options, which the reload reads again; the port
    // stays the same and the server is not restarted.
    ASSERT_TRUE(files.make("second"));
    EXPECT_TRUE(m_server->reloadTls(&error)) << error;
    TlsExchange renewed = tlsRequest(port(), request);
    EXPECT_TRUE(renewed.ok);
    EXPECT_EQ(renewed.commonName, "second");
    EXPECT_NE(renewed.answer.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
}

// A TLS client that never speaks holds only its socket until the idle time, as a plain one does;
// one that speaks gets its session and its answer.
TEST_F(HttpServerTest, ATlsConnectionThatNeverSpeaksIsClosedAfterTheIdleTimeAndAtStop)
{
    TlsFiles files;
    ASSERT_TRUE(files.make("silent"));
    HttpServerOptions options = quickOptions();
    options.tlsCertificateFile = files.cert();
    options.tlsKeyFile = files.key();
    startServer(options);
    RawHttpClient silent(port());
    EXPECT_TRUE(silent.closesWithin(5000ms));
    const TlsExchange spoken
        = tlsRequest(port(), "GET /fast?n=7 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(spoken.answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << spoken.answer;

    options.keepAliveIdle = 60000ms;
    options.headDeadline = 60000ms;
    // Starts a fresh server in place of the first, now with an idle time of a minute, so that only
    // the stop can close the next connection within the wait.
    startServer(options);
    RawHttpClient waiting(port());
    const auto deadline = std::chrono::steady_clock::now() + 5000ms;
    while (m_server->openConnections() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // The connection must have been accepted before the stop begins, or its close would say
    // nothing about how a stop treats a silent TLS client.
    ASSERT_EQ(m_server->openConnections(), 1u);
    std::thread stopper([this] { m_server->stop(5000ms); });
    // Shorter than the 5000 ms given to stop(), so the connection has to be closed at the start of
    // the stop and not when its bound runs out.
    EXPECT_TRUE(waiting.closesWithin(3000ms));
    stopper.join();
    EXPECT_EQ(m_server->openConnections(), 0u);
}

TEST_F(HttpServerTest, ListensOnAHostNameAndRefusesAnAddressItCannotHave)
{
    HttpServerOptions options;
    options.host = "localhost";
    startServer(options);
    RawHttpClient client(port());
    client.send("GET /fast?n=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.readResponse().status, 200);

    HttpServerOptions taken;
    // The port the first server already listens on, so the second cannot bind it.
    taken.port = port();
    taken.host = "127.0.0.1";
    HttpServer second(taken);
    std::string error;
    EXPECT_FALSE(second.start(&error));
    // Only the beginning is compared, up to the colon, because the reason that follows is not
    // fixed by the test.
    EXPECT_EQ(error.rfind("cannot listen on 127.0.0.1 port " + std::to_string(port()) + ": ", 0),
              0u)
        << error;
}

TEST_F(HttpServerTest, ACertificateThatCannotBeLoadedStopsTheStart)
{
    TlsFiles files;
    HttpServerOptions options;
    // Only the paths are used, as make() is not called. The failure must come from start() itself,
    // with a message, and not later at a client's first handshake.
    options.tlsCertificateFile = files.cert(); // never written
    options.tlsKeyFile = files.key();
    HttpServer server(options);
    std::string error;
    EXPECT_FALSE(server.start(&error));
    EXPECT_NE(error.find("cannot load the certificate"), std::string::npos) << error;
}

} // namespace
