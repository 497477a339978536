/*
 * Counts wrong tokens per address block and turns the count into a waiting time. A list, newest
 * failure first, holds the counts, and an index maps each key to its place in the list; both
 * change together under one mutex. Nothing here refuses a try: secondsToWait() only reports the
 * time left, and the count moves only through failed() and succeeded().
 */
#include "dashboard/SignInThrottle.h"

#include "http/ClientAddress.h"

#include <algorithm>

namespace OrbelCollector {

SignInThrottle::SignInThrottle(Clock clock, size_t capacity)
    : m_clock(std::move(clock))
    , m_capacity(std::max<size_t>(capacity, 1))
{
}

// Needs m_mutex held by the caller. An entry whose last failure is an hour old is removed here and
// reported as missing, so the next failure counts as the first.
SignInThrottle::Entries::iterator SignInThrottle::find(const std::string& key,
                                                       std::chrono::steady_clock::time_point now)
{
    const auto found = m_index.find(key);
    if (found == m_index.end())
        return m_entries.end();
    if (now - found->second->lastFailure < kForgetAfter)
        return found->second;
    m_entries.erase(found->second);
    m_index.erase(found);
    return m_entries.end();
}

int SignInThrottle::secondsToWait(const std::string& address)
{
    const auto now = m_clock();
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = find(addressBlock(address), now);
    if (entry == m_entries.end() || entry->waitUntil <= now)
        return 0;
    const auto left = entry->waitUntil - now;
    return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(left).count());
}

SignInThrottle::Failure SignInThrottle::failed(const std::string& address)
{
    const std::string key = addressBlock(address);
    const auto now = m_clock();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto entry = find(key, now);
    if (entry == m_entries.end()) {
        // The last entry has the oldest failure, because each failure moves its entry to the
        // front.
        if (m_entries.size() >= m_capacity) {
            m_index.erase(m_entries.back().key);
            m_entries.pop_back();
        }
        m_entries.push_front(Entry{key, 0, now, now});
        entry = m_entries.begin();
        m_index[key] = entry;
    } else {
        // Splicing moves the node without invalidating the iterator kept in m_index.
        m_entries.splice(m_entries.begin(), m_entries, entry);
    }
    entry->lastFailure = now;
    Failure failure;
    failure.inARow = ++entry->failures;
    if (failure.inARow > kFreeFailures) {
        // The 5th failure gives 0 doublings and 5 s, the 6th 10 s, the 10th 160 s; the 11th would
        // give 320 s and is cut to 300. The limit of 16 keeps the shift within an int however long
        // the row gets.
        const int doublings = std::min(failure.inARow - kFreeFailures - 1, 16);
        const auto wait = std::min<std::chrono::seconds>(kFirstWait * (1 << doublings), kMaxWait);
        entry->waitUntil = now + wait;
        failure.waitSeconds = static_cast<int>(wait.count());
    }
    return failure;
}

void SignInThrottle::succeeded(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_index.find(addressBlock(address));
    if (found == m_index.end())
        return;
    m_entries.erase(found->second);
    m_index.erase(found);
}

size_t SignInThrottle::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

} // namespace OrbelCollector
