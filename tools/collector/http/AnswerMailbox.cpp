#include "http/HttpServerCore.h"

#include <boost/asio/post.hpp>

namespace OrbelCollector {

void AnswerMailbox::deliver(std::shared_ptr<HttpConnection> connection, HttpResponse response)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.emplace_back(std::move(connection), std::move(response));
        wake = !std::exchange(m_drainPosted, true);
    }
    // Answers that come while a drain is already on its way go with it.
    if (wake)
        boost::asio::post(m_loop, [this] { drain(); });
}

void AnswerMailbox::drain()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_draining.swap(m_entries);
        m_drainPosted = false;
    }
    for (Entry& entry : m_draining)
        entry.first->writeAnswer(std::move(entry.second));
    m_draining.clear();
}

} // namespace OrbelCollector
