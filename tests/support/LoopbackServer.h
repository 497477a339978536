#ifndef ORBELREPORT_TESTS_LOOPBACKSERVER_H
#define ORBELREPORT_TESTS_LOOPBACKSERVER_H

#include <QtCore/QString>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RecordedRequest
{
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;
    std::string body;
    int remotePort = 0;
    std::chrono::steady_clock::time_point arrivedAt;
};

/** What a scripted server answers one request with. */
struct ScriptedAnswer
{
    int status = 200;
    int delayMs = 0;
    std::vector<std::pair<std::string, std::string>> headers;
};

/**
 * A real HTTP server on 127.0.0.1 with an ephemeral port. It records every POST and answers
 * with the status, delay and reply body the test chose.
 */
class LoopbackServer
{
public:
    enum class KeepAlive { Off, On };

    /**
     * With keep-alive off, each answer closes its connection, so that the server stops at once
     * rather than waiting for idle clients.
     */
    explicit LoopbackServer(KeepAlive keepAlive = KeepAlive::Off);

    /** A server on the given @p port, to stand in for one that was stopped there. */
    LoopbackServer(KeepAlive keepAlive, int port);

    /** An HTTPS server presenting the certificate in @p certPath with the key in @p keyPath. */
    LoopbackServer(KeepAlive keepAlive, const std::string& certPath, const std::string& keyPath);
    ~LoopbackServer();

    /** Stops answering and waits until no request is being handled; what it recorded stays. */
    void stop();

    int port() const { return m_port; }
    QString url(const char* path = "/report") const;

    void setStatus(int status) { m_status = status; }
    void setDelayMs(int delayMs) { m_delayMs = delayMs; }
    void setResponseBody(const std::string& body);
    /** Adds the header @p name with @p value to every later answer. */
    void addResponseHeader(const std::string& name, const std::string& value);
    /** With recording off, requests are only counted (for benchmarks and large drains). */
    void setRecording(bool record) { m_recording = record; }
    int requestCount() const { return m_requestCount; }
    /**
     * Answers each request as @p script says for its place in the order of arrival (from 0),
     * in place of the status, delay and headers set above.
     */
    void setScript(std::function<ScriptedAnswer(int index)> script);
    /** The most requests that were being handled at one time. */
    int mostAtOnce() const { return m_mostAtOnce; }
    /** The requests being handled now: arrived and not yet answered. */
    int answering() const { return m_atOnce; }

    std::vector<RecordedRequest> requests() const;
    /** Returns the requests recorded so far and forgets them. */
    std::vector<RecordedRequest> takeRequests();
    std::vector<std::string> bodies() const;

private:
    void start(KeepAlive keepAlive, int port = 0);

    std::unique_ptr<httplib::Server> m_server;
    bool m_tls = false;
    std::thread m_thread;
    int m_port = 0;
    std::atomic<int> m_status{200};
    std::atomic<int> m_delayMs{0};
    std::atomic<bool> m_recording{true};
    std::atomic<int> m_requestCount{0};
    std::atomic<int> m_atOnce{0};
    std::atomic<int> m_mostAtOnce{0};
    std::function<ScriptedAnswer(int)> m_script;
    mutable std::mutex m_mutex;
    std::string m_responseBody;
    std::vector<std::pair<std::string, std::string>> m_responseHeaders;
    std::vector<RecordedRequest> m_requests;
};

/** A 127.0.0.1 port on which nothing listens: connections to it are refused. */
int closedLoopbackPort();

/** A report URL on such a port. */
QString closedLoopbackUrl();

#endif
