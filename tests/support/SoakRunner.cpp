/*
 * Spreads numbered runs over worker threads and sums their outcomes. Workers draw run numbers from
 * one atomic counter and write to separate slots of a vector sized beforehand, so no lock is
 * needed. The summing starts once they are joined and goes in run order.
 */
#include "support/SoakRunner.h"

#include "support/HostQuit.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <utility>

namespace {

SoakSpread spreadOf(std::vector<long long> values)
{
    SoakSpread spread;
    if (values.empty())
        return spread;
    std::sort(values.begin(), values.end());
    spread.least = values.front();
    // Index size / 2 after sorting: 1 of three values, 2 of four.
    spread.median = values[values.size() / 2];
    spread.most = values.back();
    return spread;
}

} // namespace

void SoakRun::countReports(const ReportFates& fates, int firstId, int count)
{
    // Both fields accumulate, so a later call cannot clear an earlier corrupt body.
    corrupt = corrupt || fates.corrupt;
    lost += static_cast<int>(fates.lost(count, firstId).size());
}

int soakRuns()
{
    const char* runs = std::getenv("ORBELREPORT_QUIT_RUNS");
    // atoi() turns text that is no number into 0, which is raised to 1 so that a soak makes at
    // least one run.
    return runs ? std::max(1, std::atoi(runs)) : 3;
}

SoakTally runSoak(int runs, int parallel, const std::function<SoakRun(int run)>& runOne)
{
    std::vector<SoakRun> outcomes(static_cast<size_t>(std::max(runs, 0)));
    std::atomic<int> next{0};
    auto work = [&] {
        // The increment hands each number to one worker; a number at or past the end stops it.
        for (int run = next++; run < runs; run = next++)
            outcomes[static_cast<size_t>(run)] = runOne(run);
    };
    std::vector<std::thread> workers;
    const int threads = std::min(runs, parallel);
    workers.reserve(static_cast<size_t>(std::max(threads, 0)));
    for (int i = 0; i < threads; ++i)
        workers.emplace_back(work);
    for (std::thread& worker : workers)
        worker.join();

    SoakTally tally;
    tally.runs = runs;
    std::vector<long long> quitMs;
    std::vector<long long> unloadMs;
    for (size_t run = 0; run < outcomes.size(); ++run) {
        SoakRun& outcome = outcomes[run];
        tally.unclean += outcome.clean ? 0 : 1;
        tally.crashes += outcome.crashed ? 1 : 0;
        tally.corrupt += outcome.corrupt ? 1 : 0;
        tally.lost += outcome.lost;
        tally.posted += outcome.posted;
        quitMs.push_back(outcome.quitMs);
        unloadMs.push_back(outcome.unloadMs);
        if (!outcome.clean)
            tally.failures.push_back({static_cast<int>(run), std::move(outcome.failure)});
    }
    tally.quitMs = spreadOf(std::move(quitMs));
    tally.unloadMs = spreadOf(std::move(unloadMs));
    return tally;
}
