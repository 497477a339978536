/*
 * Counts what the collector does and renders the counts as Prometheus text. Observations go into
 * relaxed atomics, so threads that store reports or answer requests don't wait for each other;
 * looking up a route's histogram takes a mutex for the lookup alone. A histogram keeps its buckets
 * separate, and they are added up to the cumulative form when renderMetrics() writes them.
 * Rendering runs while others go on counting, so its figures may be a few events apart from one
 * another.
 */
#include "Metrics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace OrbelCollector {
namespace {

// From a quick commit on a local disk to a database server that is struggling.
const std::vector<double> kCommitSecondsBounds
    = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// Up to the writer's largest batch.
const std::vector<double> kBatchReportsBounds = {1, 2, 5, 10, 20, 50, 100, 200, 500};
// Pages and exports: from a cached roll-up to a large catch-up.
const std::vector<double> kDashboardSecondsBounds
    = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// Indexed by the value of UnavailableCause, so the order has to follow the enum: StoreFailing is 1
// and gets "store_failing". A cause added to the enum needs a label here and a higher
// kUnavailableCauses; a label left out would be a null pointer in renderMetrics().
const char* const kCauseLabels[kUnavailableCauses] = {
    "queue_full",  "store_failing", "writer_stalled",
    "body_memory", "outage_played", "dashboard_store",
};

// The shortest text that reads back as the same double, so bounds print as they were written.
std::string number(double value)
{
    // printf would write "inf" and "nan"; the exposition format spells them +Inf, -Inf and NaN.
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    if (std::isnan(value))
        return "NaN";
    // Room for the longest result: 17 digits with sign, point and exponent take 24 characters.
    char text[32];
    // Whole numbers as plain digits: "%g" at a small precision would write 10 as "1e+01".
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", value);
        return text;
    }
    // Tries one more digit at a time: 0.0025 gives "0.003" at precision 1, which reads back as
    // another value, then "0.0025" at 2, which matches. 17 digits are enough for any double, so
    // the last round matches at the latest.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, value);
        if (std::strtod(text, nullptr) == value)
            break;
    }
    return text;
}

// Label values are ours (route paths, causes), but the format's escapes are kept all the same.
std::string labelValue(const std::string& value)
{
    std::string escaped;
    for (const char c : value) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped.push_back(c);
    }
    return escaped;
}

// Has to come once before the samples of its name, since the format wants a metric's lines in one
// group.
void family(std::string& out, const char* name, const char* type, const char* help)
{
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void sample(std::string& out, const char* name, const std::string& labels, const std::string& value)
{
    out += name;
    if (!labels.empty())
        out += "{" + labels + "}";
    out += " " + value + "\n";
}

void counter(std::string& out, const char* name, const char* help, const MetricCounter& counter)
{
    family(out, name, "counter", help);
    sample(out, name, std::string(), std::to_string(counter.value()));
}

// The samples of one histogram; @p labels (may be empty) go before "le" in every bucket.
void histogramSamples(std::string& out, const std::string& name, const std::string& labels,
                      const Histogram& histogram)
{
    // The comma belongs to the prefix, so a histogram without labels yields {le="1"} and not
    // {,le="1"}.
    const std::string prefix = labels.empty() ? std::string() : labels + ",";
    std::uint64_t cumulative = 0;
    const std::vector<double>& bounds = histogram.upperBounds();
    const std::string bucket = name + "_bucket";
    // Runs one past the bounds for the overflow bucket, shown as +Inf. With bounds 1, 2, 5 and
    // buckets 3, 0, 2, 1 the lines read 3, 3, 5, 6.
    for (size_t i = 0; i <= bounds.size(); ++i) {
        cumulative += histogram.bucketCount(i);
        std::string bucketLabels = prefix;
        bucketLabels.append("le=\"").append(i < bounds.size() ? number(bounds[i]) : "+Inf");
        bucketLabels += '"';
        sample(out, bucket.c_str(), bucketLabels, std::to_string(cumulative));
    }
    sample(out, (name + "_sum").c_str(), labels, number(histogram.sum()));
    // Uses the running total rather than histogram.count(): an observation that arrives meanwhile
    // would make a second reading differ from the +Inf bucket, and the two must be equal.
    sample(out, (name + "_count").c_str(), labels, std::to_string(cumulative));
}

} // namespace

// The bounds must ascend, as observe() stops at the first that fits. m_bounds has to stay declared
// before m_buckets, whose size is taken from it after the move.
Histogram::Histogram(std::vector<double> upperBounds)
    : m_bounds(std::move(upperBounds))
    , m_buckets(new std::atomic<std::uint64_t>[m_bounds.size() + 1])
{
    // Before C++20 a default-made atomic holds no defined value, hence the explicit zeros.
    for (size_t i = 0; i <= m_bounds.size(); ++i)
        m_buckets[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double value)
{
    size_t index = 0;
    // A value equal to a bound belongs to that bucket, as "le" means less or equal: with bounds 1,
    // 2, 5 a 2 goes to index 1 and a 7 to index 3, the overflow.
    while (index < m_bounds.size() && value > m_bounds[index])
        ++index;
    m_buckets[index].fetch_add(1, std::memory_order_relaxed);
    double sum = m_sum.load(std::memory_order_relaxed);
    // A failed exchange loads the current sum into the local one, so the next try adds to what
    // another thread has just written and no observation is lost.
    while (!m_sum.compare_exchange_weak(sum, sum + value, std::memory_order_relaxed)) {}
}

std::uint64_t Histogram::bucketCount(size_t index) const
{
    return m_buckets[index].load(std::memory_order_relaxed);
}

std::uint64_t Histogram::count() const
{
    std::uint64_t total = 0;
    for (size_t i = 0; i <= m_bounds.size(); ++i)
        total += bucketCount(i);
    return total;
}

Metrics::Metrics()
    : commitSeconds(kCommitSecondsBounds)
    , batchReports(kBatchReportsBounds)
{
}

void Metrics::observeCommit(size_t items, std::chrono::steady_clock::duration took)
{
    // The duration becomes fractional seconds: a batch of 120 items that took 7 ms counts in the
    // 0.01 s bucket and in the 200 reports bucket.
    commitSeconds.observe(std::chrono::duration<double>(took).count());
    batchReports.observe(static_cast<double>(items));
}

Histogram& Metrics::dashboardRoute(const std::string& route)
{
    std::lock_guard<std::mutex> lock(m_routesMutex);
    // operator[] inserts a null pointer for a new route, filled below under the same lock. The map
    // owns histograms through pointers and drops none, so the returned reference stays good after
    // the lock is released.
    std::unique_ptr<Histogram>& histogram = m_routes[route];
    if (!histogram)
        histogram = std::make_unique<Histogram>(kDashboardSecondsBounds);
    return *histogram;
}

std::vector<std::pair<std::string, const Histogram*>> Metrics::dashboardRoutes() const
{
    std::lock_guard<std::mutex> lock(m_routesMutex);
    // Copies names and pointers only, so the lock isn't held while the text is rendered; the
    // histograms behind them keep counting.
    std::vector<std::pair<std::string, const Histogram*>> routes;
    for (const auto& route : m_routes)
        routes.emplace_back(route.first, route.second.get());
    return routes;
}

Metrics& collectorMetrics()
{
    // Made on the first call, which C++ guards against concurrent callers. It copies the bounds
    // above, so that call must come after this file's globals are initialised.
    static Metrics metrics;
    return metrics;
}

ScopedTimer::~ScopedTimer()
{
    // Being in the destructor, this also counts requests that end by an early return or an
    // exception. The histogram must outlive the timer.
    m_histogram.observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count());
}

std::string renderMetrics(const Metrics& metrics)
{
    std::string out;
    counter(out, "orbel_collector_reports_stored_total", "Reports committed to the store.",
            metrics.stored);
    counter(out, "orbel_collector_reports_repeated_total",
            "Reports whose idempotency key was stored already, answered 200 and not stored again.",
            metrics.repeats);
    counter(out, "orbel_collector_reports_quarantined_total",
            "Bodies that can never be accepted, kept in quarantine and answered 202.",
            metrics.quarantined);
    counter(out, "orbel_collector_reports_quarantined_oversized_total",
            "Of the quarantined bodies, those over --max-body or --max-items, kept as their first "
            "bytes.",
            metrics.quarantinedOversized);
    counter(out, "orbel_collector_too_large_total",
            "Bodies past the hard cap (past --max-body on a dashboard route), answered 413.",
            metrics.tooLarge);

    const char* const unavailable = "orbel_collector_unavailable_total";
    family(out, unavailable, "counter", "Reports answered 503 with Retry-After, by cause.");
    // Writes every cause, also those still at 0, so a series exists before its first event.
    for (size_t i = 0; i < kUnavailableCauses; ++i)
        sample(out, unavailable, std::string("cause=\"") + kCauseLabels[i] + "\"",
               std::to_string(metrics.unavailable[i].value()));

    family(out, "orbel_collector_queue_depth", "gauge",
           "Reports and quarantined bodies waiting for the writer.");
    sample(out, "orbel_collector_queue_depth", std::string(),
           std::to_string(metrics.queueDepth.value()));

    family(out, "orbel_collector_commit_seconds", "histogram",
           "Time the store took to write and commit one batch.");
    histogramSamples(out, "orbel_collector_commit_seconds", std::string(), metrics.commitSeconds);
    family(out, "orbel_collector_batch_reports", "histogram",
           "Reports and quarantined bodies in one committed batch.");
    histogramSamples(out, "orbel_collector_batch_reports", std::string(), metrics.batchReports);

    const char* const dashboard = "orbel_collector_dashboard_request_seconds";
    family(out, dashboard, "histogram", "Time to answer a dashboard request, by route.");
    // A route appears once dashboardRoute() has made its histogram; until then the family has its
    // HELP and TYPE lines alone.
    for (const auto& route : metrics.dashboardRoutes())
        histogramSamples(out, dashboard, "route=\"" + labelValue(route.first) + "\"",
                         *route.second);
    return out;
}

} // namespace OrbelCollector
