// The event-loop HTTP server as the idle-connection benchmark runs it, in a process of its own
// so that its threads and resident memory can be read from /proc: POST answers come from one
// "commit" thread every 2 ms, as group commit answers them, so a waiting post holds no thread.
// Prints its port, then serves until its standard input closes.
// Usage: orbel_http_idle_server IDLE_SECONDS
#include "http/HttpServer.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

using namespace OrbelCollector;

namespace {

constexpr auto kCommitInterval = std::chrono::milliseconds(2);

class CommitThread
{
public:
    CommitThread()
        : m_thread([this] { run(); })
    {
    }
    ~CommitThread()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    void submit(HttpResponder responder)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_waiting.push_back(std::move(responder));
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            m_wake.wait_for(lock, kCommitInterval, [this] { return m_stopping; });
            std::vector<HttpResponder> batch;
            batch.swap(m_waiting);
            lock.unlock();
            for (HttpResponder& responder : batch)
                responder.send(plainResponse(200, "stored\n"));
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<HttpResponder> m_waiting;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace

int main(int argc, char** argv)
{
    HttpServerOptions options;
    options.keepAliveIdle = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 60);
    options.headDeadline = options.keepAliveIdle + std::chrono::seconds(10);
    HttpServer server(options);
    CommitThread commits;
    server.route("POST", pathPrefix("/"), [&commits](HttpRequest, HttpResponder responder) {
        commits.submit(std::move(responder));
    });
    server.route("GET", exactPath("/ping"), [](HttpRequest, HttpResponder responder) {
        responder.send(plainResponse(200, "ok\n"));
    });
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "orbel_http_idle_server: %s\n", error.c_str());
        return 1;
    }
    std::printf("%d\n", server.port());
    std::fflush(stdout);
    while (std::getchar() != EOF) {}
    server.stop();
    return 0;
}
