// The metrics registry and its text for a scraper.
#include "Metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace OrbelCollector;

// The whole text is compared, so a change to a help line, a bucket bound, the order of families or
// the way a number is printed fails here and the expected text must change with it. Counters that
// were not touched, such as the quarantine ones, must still be written with 0.
TEST(Metrics, RendersEveryFamilyInTheTextFormatByteForByte)
{
    Metrics metrics;
    metrics.stored.add(3);
    // With no argument add counts one, as the repeated total of 1 shows.
    metrics.repeats.add();
    metrics.tooLarge.add(2);
    // Only two causes are counted, but all six must appear in the output; the other four are
    // written with 0, so a scraper sees each series before its first event.
    metrics.unavailableFor(UnavailableCause::QueueFull).add();
    metrics.unavailableFor(UnavailableCause::WriterStalled).add(4);
    // A gauge is written as the value last set and not as a running total.
    metrics.queueDepth.set(7);
    // Each call feeds two histograms, the batch size and the commit time. 500 microseconds is
    // exactly the bound 0.0005 and a batch of 1 is exactly the bound 1; a bound includes its own
    // value, so both land in the first bucket.
    metrics.observeCommit(1, std::chrono::microseconds(500));  // on the first bound: counted in it
    // 0.075 seconds lies between 0.05 and 0.1, and 120 reports between 100 and 200. Buckets are
    // written cumulatively, so the count goes from 1 to 2 at le="0.1" and at le="200" and stays
    // there for the larger bounds.
    metrics.observeCommit(120, std::chrono::milliseconds(75)); // between bounds
    // 12 seconds is over the last bound of 10 and 600 reports over the last of 500, so this one
    // shows only in +Inf, which must equal the count of 3. The sums are 0.0005 + 0.075 + 12 =
    // 12.0755 seconds and 1 + 120 + 600 = 721 reports.
    metrics.observeCommit(600, std::chrono::seconds(12));      // past every bound
    // This route is made first but written last: the routes come out in sorted order, "/" before
    // "/a" before "/products". 0.125 first counts at le="0.25".
    metrics.dashboardRoute("/products").observe(0.125);
    // 0.0625 is over 0.05, so it first counts at le="0.1". Like 0.125 it is a power of two, held
    // exactly in a double, so its sum prints without rounding digits.
    metrics.dashboardRoute("/").observe(0.0625);
    // Asking for a route is enough to create it, so it is written with zero buckets, sum and count
    // though nothing was observed. The quote and the backslash in its name must be escaped in the
    // label as \" and \\; the expected text below doubles that once more for the C++ literal.
    metrics.dashboardRoute("/a\"b\\c");

    EXPECT_EQ(
        renderMetrics(metrics),
        "# HELP orbel_collector_reports_stored_total Reports committed to the store.\n"
        "# TYPE orbel_collector_reports_stored_total counter\n"
        "orbel_collector_reports_stored_total 3\n"
        "# HELP orbel_collector_reports_repeated_total Reports whose idempotency key was "
        "stored already, answered 200 and not stored again.\n"
        "# TYPE orbel_collector_reports_repeated_total counter\n"
        "orbel_collector_reports_repeated_total 1\n"
        "# HELP orbel_collector_reports_quarantined_total Bodies that can never be "
        "accepted, kept in quarantine and answered 202.\n"
        "# TYPE orbel_collector_reports_quarantined_total counter\n"
        "orbel_collector_reports_quarantined_total 0\n"
        "# HELP orbel_collector_reports_quarantined_oversized_total Of the quarantined "
        "bodies, those over --max-body or --max-items, kept as their first bytes.\n"
        "# TYPE orbel_collector_reports_quarantined_oversized_total counter\n"
        "orbel_collector_reports_quarantined_oversized_total 0\n"
        "# HELP orbel_collector_too_large_total Bodies past the hard cap (past --max-body on a "
        "dashboard route), answered 413.\n"
        "# TYPE orbel_collector_too_large_total counter\n"
        "orbel_collector_too_large_total 2\n"
        "# HELP orbel_collector_unavailable_total Reports answered 503 with Retry-After, "
        "by cause.\n"
        "# TYPE orbel_collector_unavailable_total counter\n"
        "orbel_collector_unavailable_total{cause=\"queue_full\"} 1\n"
        "orbel_collector_unavailable_total{cause=\"store_failing\"} 0\n"
        "orbel_collector_unavailable_total{cause=\"writer_stalled\"} 4\n"
        "orbel_collector_unavailable_total{cause=\"body_memory\"} 0\n"
        "orbel_collector_unavailable_total{cause=\"outage_played\"} 0\n"
        "orbel_collector_unavailable_total{cause=\"dashboard_store\"} 0\n"
        "# HELP orbel_collector_queue_depth Reports and quarantined bodies waiting for the "
        "writer.\n"
        "# TYPE orbel_collector_queue_depth gauge\n"
        "orbel_collector_queue_depth 7\n"
        "# HELP orbel_collector_commit_seconds Time the store took to write and commit one "
        "batch.\n"
        "# TYPE orbel_collector_commit_seconds histogram\n"
        "orbel_collector_commit_seconds_bucket{le=\"0.0005\"} 1\n"
        "orbel_collector_commit_seconds_bucket{le=\"0.001\"} 1\n"
        "orbel_collector_commit_seconds_bucket{le=\"0.0025\"} 1\n"
        "orbel_collector_commit_seconds_bucket{le=\"0.005\"} 1\n"
        "orbel_collector_commit_seconds_bucket{le=\"0.01\"} 1\n"
        "orbel_collector_commit_seconds_bucket{le=\"0.025\"} 1\n"
        "orbel_collector_commit_seconds_bucket{le=\"0.05\"} 1\n"
        "orbel_collector_commit_seconds_bucket{le=\"0.1\"} 2\n"
        "orbel_collector_commit_seconds_bucket{le=\"0.25\"} 2\n"
        "orbel_collector_commit_seconds_bucket{le=\"0.5\"} 2\n"
        "orbel_collector_commit_seconds_bucket{le=\"1\"} 2\n"
        "orbel_collector_commit_seconds_bucket{le=\"2.5\"} 2\n"
        "orbel_collector_commit_seconds_bucket{le=\"5\"} 2\n"
        "orbel_collector_commit_seconds_bucket{le=\"10\"} 2\n"
        "orbel_collector_commit_seconds_bucket{le=\"+Inf\"} 3\n"
        "orbel_collector_commit_seconds_sum 12.0755\n"
        "orbel_collector_commit_seconds_count 3\n"
        "# HELP orbel_collector_batch_reports Reports and quarantined bodies in one "
        "committed batch.\n"
        "# TYPE orbel_collector_batch_reports histogram\n"
        "orbel_collector_batch_reports_bucket{le=\"1\"} 1\n"
        "orbel_collector_batch_reports_bucket{le=\"2\"} 1\n"
        "orbel_collector_batch_reports_bucket{le=\"5\"} 1\n"
        "orbel_collector_batch_reports_bucket{le=\"10\"} 1\n"
        "orbel_collector_batch_reports_bucket{le=\"20\"} 1\n"
        "orbel_collector_batch_reports_bucket{le=\"50\"} 1\n"
        "orbel_collector_batch_reports_bucket{le=\"100\"} 1\n"
        "orbel_collector_batch_reports_bucket{le=\"200\"} 2\n"
        "orbel_collector_batch_reports_bucket{le=\"500\"} 2\n"
        "orbel_collector_batch_reports_bucket{le=\"+Inf\"} 3\n"
        "orbel_collector_batch_reports_sum 721\n"
        "orbel_collector_batch_reports_count 3\n"
        "# HELP orbel_collector_dashboard_request_seconds Time to answer a dashboard "
        "request, by route.\n"
        "# TYPE orbel_collector_dashboard_request_seconds histogram\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/\",le=\"0.001\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/\",le=\"0.0025\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/\",le=\"0.005\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/\",le=\"0.01\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/\",le=\"0.025\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/\",le=\"0.05\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/\",le=\"0.1\"} 1\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/\",le=\"0.25\"} 1\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/\",le=\"0.5\"} 1\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/\",le=\"1\"} 1\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/\",le=\"2.5\"} 1\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/\",le=\"5\"} 1\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/\",le=\"10\"} 1\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/\",le=\"+Inf\"} 1\n"
        "orbel_collector_dashboard_request_seconds_sum{route=\"/\"} 0.0625\n"
        "orbel_collector_dashboard_request_seconds_count{route=\"/\"} 1\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/a\\\"b\\\\c\",le=\"0.001\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/a\\\"b\\\\c\",le=\"0.0025\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/a\\\"b\\\\c\",le=\"0.005\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/a\\\"b\\\\c\",le=\"0.01\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/a\\\"b\\\\c\",le=\"0.025\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/a\\\"b\\\\c\",le=\"0.05\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/a\\\"b\\\\c\",le=\"0.1\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/a\\\"b\\\\c\",le=\"0.25\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/a\\\"b\\\\c\",le=\"0.5\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/a\\\"b\\\\c\",le=\"1\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/a\\\"b\\\\c\",le=\"2.5\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/a\\\"b\\\\c\",le=\"5\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/a\\\"b\\\\c\",le=\"10\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/a\\\"b\\\\c\",le=\"+Inf\"} 0\n"
        "orbel_collector_dashboard_request_seconds_sum{route=\"/a\\\"b\\\\c\"} 0\n"
        "orbel_collector_dashboard_request_seconds_count{route=\"/a\\\"b\\\\c\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/products\",le=\"0.001\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/products\",le=\"0.0025\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/products\",le=\"0.005\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/products\",le=\"0.01\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/products\",le=\"0.025\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/products\",le=\"0.05\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/products\",le=\"0.1\"} 0\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/products\",le=\"0.25\"} 1\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/products\",le=\"0.5\"} 1\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/products\",le=\"1\"} 1\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/products\",le=\"2.5\"} 1\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/products\",le=\"5\"} 1\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/products\",le=\"10\"} 1\n"
        "orbel_collector_dashboard_request_seconds_bucket{route=\"/products\",le=\"+Inf\"} 1\n"
        "orbel_collector_dashboard_request_seconds_sum{route=\"/products\"} 0.125\n"
        "orbel_collector_dashboard_request_seconds_count{route=\"/products\"} 1\n");
}

// Observations from many threads at once are all counted, in the buckets and in the sum.
TEST(Metrics, ConcurrentObservationsAreAllCounted)
{
    // Two bounds make three buckets: up to 1, up to 2, and everything above. The middle one is
    // kept empty so that a value put in the wrong bucket shows.
    Histogram histogram({1, 2});
    MetricCounter counter;
    std::vector<std::thread> threads;
    // Room for all eight threads is made ahead, so the vector does not reallocate while some of
    // them are already running.
    threads.reserve(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&histogram, &counter] {
            // The threads share one histogram and one counter by reference with no lock here, so
            // the updates themselves must be atomic; a plain read, add and write could lose some
            // of them.
            for (int i = 0; i < 10000; ++i) {
                // The multiples of 3 from 0 to 9999 number 3334, so each thread observes 0.5 that
                // often and 3.0 the other 6666 times.
                histogram.observe(i % 3 == 0 ? 0.5 : 3.0);
                counter.add();
            }
        });
    // Joining comes before the reads, so that all updates are finished and visible to this thread.
    // Destroying a std::thread that is still joinable would end the program.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter.value(), 80000u);
    EXPECT_EQ(histogram.count(), 80000u);
    EXPECT_EQ(histogram.bucketCount(0), 8u * 3334);
    // bucketCount gives each bucket alone, unlike the rendered text, where the bound 2 would also
    // include the 26672 observations of the first bucket.
    EXPECT_EQ(histogram.bucketCount(1), 0u);
    // The index after the last bound is the overflow bucket, which holds the 3.0 observations: 8
    // times 6666 is 53328, and with 26672 that makes the 80000.
    EXPECT_EQ(histogram.bucketCount(2), 8u * 6666);
    // The sum is 8 * (1667 + 19998) = 173320. Halves and whole numbers of this size are exact in a
    // double, so the order in which the threads add them cannot change the result, and a
    // difference means an addition was lost.
    EXPECT_DOUBLE_EQ(histogram.sum(), 8 * (3334 * 0.5 + 6666 * 3.0));
}
