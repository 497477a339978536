#include "collector/ReportLoad.h"

#include "store/Store.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <memory>

using namespace OrbelCollector;

bool waitUntil(const std::function<bool()>& done, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The condition is tested before the clock, so one that already holds succeeds without a
    // sleep.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::set<std::string> storedKeys(const std::string& database)
{
    std::set<std::string> keys;
    std::string error;
    std::unique_ptr<Store> store = openStore(database, &error);
    EXPECT_TRUE(store) << error;
    if (store) {
        // The comma expression yields true whether or not the key was new; repeated keys merge in
        // the set.
        EXPECT_TRUE(store->forEachReport(
            {}, [&](const StoredReport& r) { return keys.insert(r.idempotencyKey), true; }, &error))
            << error;
    }
    return keys;
}

void expectAllIn(const std::set<std::string>& accepted, const std::set<std::string>& stored)
{
    size_t missing = 0;
    // Misses are added up into a single failure: one key lost out of three reads as 1 against 0,
    // "of 3".
    for (const std::string& key : accepted)
        missing += stored.count(key) == 0;
    EXPECT_EQ(missing, 0u) << "of " << accepted.size() << " reports answered 2xx";
}

Load::Load(int port, int connections)
{
    for (int c = 0; c < connections; ++c)
        m_threads.emplace_back([this, port, c] { post(port, c); });
}

void Load::stop()
{
    // The flag must be set before joining, or the join would wait for the report limit. A second
    // call, as from the destructor, finds nothing joinable.
    m_stopping = true;
    for (std::thread& thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
}

size_t Load::acceptedCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accepted.size();
}

std::set<std::string> Load::accepted() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accepted;
}

void Load::post(int port, int connection)
{
    // A connection stops after this many reports answered. One answered 503, or not at all, is
    // posted again and counts against none: a 503 takes microseconds, and a store down for a
    // second would otherwise use every report up before it was back.
    constexpr int kMaxReportsPerConnection = 20000;
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    // As libcurl does by default: without it each post waits out the server's delayed ACK.
    client.set_tcp_nodelay(true);
    for (int n = 0; n < kMaxReportsPerConnection && !m_stopping;) {
        const std::string key = std::to_string(connection) + "-" + std::to_string(n);
        const auto result = client.Post("/report", {{"Idempotency-Key", "\"" + key + "\""}},
                                        "type=load&productID=test&n=" + std::to_string(n),
                                        "application/x-www-form-urlencoded");
        if (!result) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (result->status != 503)
            ++n;
        if (result->status >= 200 && result->status <= 299) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_accepted.insert(key);
        } else if (result->status == 503) {
            ++m_unavailable;
            const std::string retryAfter = result->get_header_value("Retry-After");
            if (retryAfter.empty()
                || retryAfter.find_first_not_of("0123456789") != std::string::npos)
                ++m_withoutRetryAfter;
        } else {
            ++m_other;
        }
    }
}
