/*
 * Carries the duty to answer one request from its handler to the connection's sink; m_holds marks
 * the object that still owes the answer and passes along with each move.
 */
#include "http/HttpResponder.h"

#include <utility>

namespace OrbelCollector {

HttpResponder::HttpResponder(std::weak_ptr<HttpAnswerSink> sink)
    : m_sink(std::move(sink))
{
}

HttpResponder::HttpResponder(HttpResponder&& other) noexcept
    : m_sink(std::move(other.m_sink))
    , m_holds(std::exchange(other.m_holds, false))
{
}

HttpResponder& HttpResponder::operator=(HttpResponder&& other) noexcept
{
    if (this != &other) {
        // The request held until now gets its 500 before m_sink is overwritten and can no longer
        // be reached.
        dropUnanswered();
        m_sink = std::move(other.m_sink);
        m_holds = std::exchange(other.m_holds, false);
    }
    return *this;
}

HttpResponder::~HttpResponder()
{
    dropUnanswered();
}

void HttpResponder::send(HttpResponse response)
{
    if (!m_holds)
        return;
    // Cleared before answering, so a second send() or the destructor finds nothing owed.
    m_holds = false;
    if (const std::shared_ptr<HttpAnswerSink> sink = std::exchange(m_sink, {}).lock())
        sink->answer(std::move(response));
}

void HttpResponder::dropUnanswered()
{
    if (m_holds)
        send(plainResponse(500, "the request was not answered\n"));
}

} // namespace OrbelCollector
