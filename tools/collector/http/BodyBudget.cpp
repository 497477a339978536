/*
 * Keeps the count of body bytes held, in total and per client address, in atomics that many
 * threads may change at once. A Reservation's grow() goes through take(), which charges both
 * counters or neither, and release() hands the same sum back through give(). Only the address
 * table needs the mutex.
 */
#include "http/BodyBudget.h"

#include <algorithm>
#include <iterator>

namespace OrbelCollector {
namespace {

bool takeWithin(std::atomic<size_t>& inUse, size_t cap, size_t bytes)
{
    size_t used = inUse.load();
    do {
        // The first test keeps the subtraction from wrapping, and subtracting rather than adding
        // avoids overflow: with cap 100 and 70 used, 30 fits and 31 does not. A failed exchange
        // reloads used, so the check is made afresh.
        if (bytes > cap || used > cap - bytes)
            return false;
    } while (!inUse.compare_exchange_weak(used, used + bytes));
    return true;
}

} // namespace

std::shared_ptr<BodyBudget::AddressShare> BodyBudget::shareFor(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_addressesMutex);
    std::weak_ptr<AddressShare>& entry = m_addresses[address];
    std::shared_ptr<AddressShare> share = entry.lock();
    if (!share) {
        share = std::make_shared<AddressShare>();
        entry = share;
    }
    // Swept when the table has doubled since the last sweep: the work stays in proportion to
    // the connections opened, and the table to those open.
    if (m_addresses.size() >= m_sweepAt) {
        // The entry just made survives, since the local share still holds it. With 50 left the
        // next sweep comes at 100 entries, with 10 at 64.
        for (auto it = m_addresses.begin(); it != m_addresses.end();)
            it = it->second.expired() ? m_addresses.erase(it) : std::next(it);
        m_sweepAt = std::max<size_t>(64, 2 * m_addresses.size());
    }
    return share;
}

BodyBudget::Reservation BodyBudget::reservation(const std::shared_ptr<BodyBudget>& budget,
                                                std::shared_ptr<AddressShare> address)
{
    Reservation share;
    share.m_budget = budget;
    share.m_address = std::move(address);
    return share;
}

bool BodyBudget::take(size_t bytes, AddressShare* address)
{
    if (!takeWithin(m_inUse, m_cap, bytes))
        return false;
    if (address && !takeWithin(address->inUse, m_addressCap, bytes)) {
        // Undoes the charge to the total, so a refusal leaves both counters as they were.
        m_inUse.fetch_sub(bytes);
        return false;
    }
    return true;
}

void BodyBudget::give(size_t bytes, AddressShare* address)
{
    if (address)
        address->inUse.fetch_sub(bytes);
    m_inUse.fetch_sub(bytes);
}

bool BodyBudget::Reservation::grow(size_t bytes)
{
    if (!m_budget || !m_budget->take(bytes, m_address.get()))
        return false;
    m_bytes += bytes;
    return true;
}

BodyBudget::Reservation BodyBudget::Reservation::forWholeBudget() const
{
    Reservation share;
    share.m_budget = m_budget;
    return share;
}

void BodyBudget::Reservation::release()
{
    if (m_budget && m_bytes > 0)
        m_budget->give(m_bytes, m_address.get());
    m_bytes = 0;
}

} // namespace OrbelCollector
