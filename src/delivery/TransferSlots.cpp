/*
 * Counts the transfers under way to each URL across the process and limits how many more may
 * start. A TransferSlot holds one unit of its URL's count, handed out by the take functions and
 * given back by release, which the destructor also calls. What a slot's holder reports about the
 * server sets the limit for later requests. One mutex guards the whole table.
 */
#include "delivery/TransferSlots.h"

#include <QtCore/QHash>

#include <mutex>

namespace OrbelDelivery {
namespace {

struct UrlSlots
{
    int inFlight = 0;
    bool answered = false;
};

struct SlotState
{
    std::mutex mutex;
    // One entry per URL reported to in this process: a host has one or two.
    QHash<QString, UrlSlots> urls;
};

SlotState& state()
{
    // Never destroyed: pool jobs may still give their slots back while statics are torn down.
    static SlotState* const table = new SlotState;
    return *table;
}

int allowedFor(const UrlSlots& url)
{
    return url.answered ? TransferSlots::kMaxTransfers : TransferSlots::kUntriedTransfers;
}

void setAnswered(const QString& url, bool answered)
{
    SlotState& table = state();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.urls[url].answered = answered;
}

} // namespace

namespace TransferSlots {

TransferSlot take(const QString& url)
{
    SlotState& table = state();
    std::lock_guard<std::mutex> lock(table.mutex);
    UrlSlots& found = table.urls[url];
    // The count can already be above the limit, through takeAlways or after a failure lowered it,
    // so this tests for at least, not equal.
    if (found.inFlight >= allowedFor(found))
        return TransferSlot();
    ++found.inFlight;
    return TransferSlot(url);
}

TransferSlot takeAlways(const QString& url)
{
    SlotState& table = state();
    std::lock_guard<std::mutex> lock(table.mutex);
    ++table.urls[url].inFlight;
    return TransferSlot(url);
}

TransferSlot takeForRunningJob(const QString& url)
{
    SlotState& table = state();
    std::lock_guard<std::mutex> lock(table.mutex);
    UrlSlots& found = table.urls[url];
    // Once the URL has answered, no limit applies here, not even kMaxTransfers.
    if (!found.answered && found.inFlight >= kUntriedTransfers)
        return TransferSlot();
    ++found.inFlight;
    return TransferSlot(url);
}

int inFlight(const QString& url)
{
    SlotState& table = state();
    std::lock_guard<std::mutex> lock(table.mutex);
    // Unlike operator[], constFind adds no entry for a URL that was merely asked about.
    const auto found = table.urls.constFind(url);
    return found == table.urls.constEnd() ? 0 : found->inFlight;
}

int allowed(const QString& url)
{
    SlotState& table = state();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto found = table.urls.constFind(url);
    return found == table.urls.constEnd() ? kUntriedTransfers : allowedFor(*found);
}

} // namespace TransferSlots

TransferSlot::~TransferSlot()
{
    release();
}

TransferSlot::TransferSlot(TransferSlot&& other) noexcept
    : m_url(std::move(other.m_url))
{
    // A moved-from slot must be empty, or its destructor would give the same unit back twice.
    other.m_url = QString();
}

TransferSlot& TransferSlot::operator=(TransferSlot&& other) noexcept
{
    if (this != &other) {
        // The unit held so far goes back first; overwriting m_url would leave it counted for good.
        release();
        m_url = std::move(other.m_url);
        other.m_url = QString();
    }
    return *this;
}

void TransferSlot::serverAnswered()
{
    if (*this)
        setAnswered(m_url, true);
}

void TransferSlot::networkFailed()
{
    // The latest outcome wins: one failure restores the untried limit, while slots already out
    // stay counted.
    if (*this)
        setAnswered(m_url, false);
}

void TransferSlot::release()
{
    if (!*this)
        return;
    SlotState& table = state();
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        const auto found = table.urls.find(m_url);
        if (found != table.urls.end() && found->inFlight > 0)
            --found->inFlight;
    }
    m_url = QString();
}

} // namespace OrbelDelivery
