/*
 * Counts body bytes in one shared atomic total, raised as a reservation grows and lowered on its
 * release.
 */
#include "http/BodyBudget.h"

namespace OrbelCollector {

BodyBudget::Reservation BodyBudget::reservation(const std::shared_ptr<BodyBudget>& budget)
{
    Reservation share;
    share.m_budget = budget;
    return share;
}

bool BodyBudget::take(size_t bytes)
{
    size_t used = m_inUse.load();
    do {
        // Subtracting from the cap cannot wrap as a sum could: with cap 100 and 80 used, 30 fails
        // because 80 > 70.
        if (bytes > m_cap || used > m_cap - bytes)
            return false;
    } while (!m_inUse.compare_exchange_weak(used, used + bytes));
    return true;
}

bool BodyBudget::Reservation::grow(size_t bytes)
{
    if (!m_budget || !m_budget->take(bytes))
        return false;
    m_bytes += bytes;
    return true;
}

void BodyBudget::Reservation::release()
{
    if (m_budget && m_bytes > 0)
        m_budget->give(m_bytes);
    m_bytes = 0;
}

} // namespace OrbelCollector
