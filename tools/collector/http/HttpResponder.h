#ifndef ORBELREPORT_COLLECTOR_HTTPRESPONDER_H
#define ORBELREPORT_COLLECTOR_HTTPRESPONDER_H

#include "http/HttpMessage.h"

#include <memory>

namespace OrbelCollector {

/** Where one request's answer goes: its connection, which writes it on its own thread. */
class HttpAnswerSink
{
public:
    virtual ~HttpAnswerSink() = default;
    /** Called once per request, from any thread. */
    virtual void answer(HttpResponse response) = 0;
};

/**
 * The right to answer one request, handed to its handler: it may keep it and send from any
 * thread later (as a report waits for its commit), holding no thread meanwhile. Sending after
 * the connection has gone does nothing. Dropped unanswered, it answers 500, so that no client
 * waits for an answer no one will write.
 */
class HttpResponder
{
public:
    explicit HttpResponder(std::weak_ptr<HttpAnswerSink> sink);
    HttpResponder(HttpResponder&& other) noexcept;
    HttpResponder& operator=(HttpResponder&& other) noexcept;
    HttpResponder(const HttpResponder&) = delete;
    HttpResponder& operator=(const HttpResponder&) = delete;
    ~HttpResponder();

    /** Answers the request; later calls do nothing. */
    void send(HttpResponse response);

private:
    void dropUnanswered();

    std::weak_ptr<HttpAnswerSink> m_sink;
    bool m_holds = true;
};

} // namespace OrbelCollector

#endif
