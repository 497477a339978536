#ifndef ORBELREPORT_COLLECTOR_METRICS_H
#define ORBELREPORT_COLLECTOR_METRICS_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace OrbelCollector {

/** A count that only grows; safe from any thread without a lock. */
class MetricCounter
{
public:
    void add(std::uint64_t n = 1) { m_value.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t value() const { return m_value.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> m_value{0};
};

/** A value that goes up and down, set by whoever knows it. */
class MetricGauge
{
public:
    void set(std::int64_t value) { m_value.store(value, std::memory_order_relaxed); }
    std::int64_t value() const { return m_value.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> m_value{0};
};

/**
 * Observations counted in fixed buckets (each bucket counts the values up to its bound, the
 * cumulative form is made when it is shown), with their sum; lock-free.
 */
class Histogram
{
public:
    explicit Histogram(std::vector<double> upperBounds);

    void observe(double value);

    const std::vector<double>& upperBounds() const { return m_bounds; }
    /** Observations in bucket @p index alone; the last index counts those above every bound. */
    std::uint64_t bucketCount(size_t index) const;
    std::uint64_t count() const;
    double sum() const { return m_sum.load(std::memory_order_relaxed); }

private:
    const std::vector<double> m_bounds;
    std::unique_ptr<std::atomic<std::uint64_t>[]> m_buckets; // one more than the bounds
    std::atomic<double> m_sum{0.0};
};

/** Why a report was answered 503: each is a passing condition the client retries after. */
enum class UnavailableCause {
    QueueFull,      // the writer's queue had no room
    StoreFailing,   // the database failed or is down
    WriterStalled,  // no verdict came in time
    BodyMemory,     // the bodies held in memory across connections were at their bound
    OutagePlayed,   // --status 503, a demo's outage
    DashboardStore, // the dashboard could not read the store
};
constexpr size_t kUnavailableCauses = 6;

/** Everything /metrics shows, counted where each event happens. */
class Metrics
{
public:
    Metrics();

    MetricCounter stored;
    MetricCounter repeats;
    MetricCounter quarantined;
    MetricCounter quarantinedOversized; // of those, bodies over --max-body
    MetricCounter tooLarge;             // answered 413
    std::array<MetricCounter, kUnavailableCauses> unavailable;
    MetricGauge queueDepth;
    Histogram commitSeconds;
    Histogram batchReports;

    MetricCounter& unavailableFor(UnavailableCause cause)
    {
        return unavailable[static_cast<size_t>(cause)];
    }

    /** One committed batch of @p items reports and quarantined bodies, which took @p took. */
    void observeCommit(size_t items, std::chrono::steady_clock::duration took);

    /** The latency histogram of a dashboard route, made on first use; kept for good. */
    Histogram& dashboardRoute(const std::string& route);

    /** The routes seen so far and their histograms, in the order of their paths. */
    std::vector<std::pair<std::string, const Histogram*>> dashboardRoutes() const;

private:
    mutable std::mutex m_routesMutex; // only while a route is added or listed, never per request
    std::map<std::string, std::unique_ptr<Histogram>> m_routes;
};

/** The collector's one registry. */
Metrics& collectorMetrics();

/** Observes the seconds from its making to its end into a histogram. */
class ScopedTimer
{
public:
    explicit ScopedTimer(Histogram& histogram)
        : m_histogram(histogram)
        , m_start(std::chrono::steady_clock::now())
    {
    }
    ~ScopedTimer();
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

private:
    Histogram& m_histogram;
    std::chrono::steady_clock::time_point m_start;
};

/** @p metrics in the Prometheus text exposition format, version 0.0.4. */
std::string renderMetrics(const Metrics& metrics);

constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

} // namespace OrbelCollector

#endif
