#ifndef ORBELREPORT_TESTS_COLLECTOR_REPORTLOAD_H
#define ORBELREPORT_TESTS_COLLECTOR_REPORTLOAD_H

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

/** Waits up to @p seconds for @p done; the tests' only way of waiting, so each ends by itself. */
bool waitUntil(const std::function<bool()>& done, int seconds = 20);

/** The keys of every report stored at @p database, read through the collector's own store. */
std::set<std::string> storedKeys(const std::string& database);

/** Fails the test for each key of @p accepted that @p stored lacks. */
void expectAllIn(const std::set<std::string>& accepted, const std::set<std::string>& stored);

/**
 * Keyed reports from several keep-alive connections at once, as many hosts would post them,
 * until stopped. Connection c posts the keys "c-0", "c-1", ... in order, so two loads post
 * the same keys; as the hosts keep a report until it is stored, one answered 503 (or not at all)
 * is posted again. Remembers every key answered 2xx and every 503.
 */
class Load
{
public:
    Load(int port, int connections);
    ~Load() { stop(); }

    void stop();

    size_t acceptedCount() const;
    std::set<std::string> accepted() const;
    int unavailable() const { return m_unavailable; }
    int unavailableWithoutRetryAfter() const { return m_withoutRetryAfter; }
    int otherAnswers() const { return m_other; }

private:
    void post(int port, int connection);

    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    std::set<std::string> m_accepted;
    std::atomic<int> m_unavailable{0};
    std::atomic<int> m_withoutRetryAfter{0};
    std::atomic<int> m_other{0};
};

#endif
