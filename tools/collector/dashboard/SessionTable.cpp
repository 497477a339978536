/*
 * Opens, checks and closes sessions that are known by a random name. open() gives the name to its
 * caller and stores only its SHA-256 hash with an expiry time, so isOpen() and close() hash what
 * they are given before they look it up. One mutex guards the map for all of them. No timer clears
 * it: an expired entry goes when it is looked up or when a full table needs room.
 */
#include "dashboard/SessionTable.h"

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QRandomGenerator>

#include <algorithm>

namespace OrbelCollector {

namespace {

constexpr int kNameWords = 8; // 256 bits

std::string hashOf(const std::string& name)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(name), QCryptographicHash::Sha256)
        .toStdString();
}

} // namespace

// A capacity of 0 becomes 1, since open() would otherwise search an empty map for its oldest entry
// and erase the end iterator.
SessionTable::SessionTable(Clock clock, size_t capacity)
    : m_clock(std::move(clock))
    , m_capacity(std::max<size_t>(capacity, 1))
{
}

std::string SessionTable::open()
{
    quint32 words[kNameWords];
    QRandomGenerator::system()->fillRange(words);
    std::string name
        = QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex().toStdString();
    const auto now = m_clock();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_expiries.size() >= m_capacity)
        dropExpired(now);
    if (m_expiries.size() >= m_capacity) {
        // Every session lives as long, so the one that expires first is the oldest.
        const auto oldest
            = std::min_element(m_expiries.begin(), m_expiries.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
        m_expiries.erase(oldest);
    }
    m_expiries[hashOf(name)] = now + kLifetime;
    return name;
}

bool SessionTable::isOpen(const std::string& name)
{
    if (name.empty())
        return false;
    const auto now = m_clock();
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_expiries.find(hashOf(name));
    if (found == m_expiries.end())
        return false;
    // At exactly its expiry time a session is over, which agrees with the <= in dropExpired().
    if (found->second > now)
        return true;
    m_expiries.erase(found);
    return false;
}

void SessionTable::close(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_expiries.erase(hashOf(name));
}

// Counts expired sessions too, as long as nothing has removed them.
size_t SessionTable::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_expiries.size();
}

void SessionTable::dropExpired(std::chrono::steady_clock::time_point now)
{
    for (auto entry = m_expiries.begin(); entry != m_expiries.end();)
        entry = entry->second <= now ? m_expiries.erase(entry) : std::next(entry);
}

} // namespace OrbelCollector
