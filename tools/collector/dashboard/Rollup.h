#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_ROLLUP_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_ROLLUP_H

#include "store/Database.h"

namespace OrbelCollector {

/** What one roll-up batch did. */
struct RollupBatch
{
    std::int64_t added = 0; // reports now counted
    bool full = false;      // more may be waiting: the batch took all it was allowed to
};

/**
 * Adds up to @p maxReports reports, in the order they were committed, to the daily roll-up
 * tables, each on its local day in the roll-ups' time zone. They are read and summed first; the
 * sums go in with the new position in one short transaction, so a report is counted exactly once
 * whatever the number of writers and rollers, and even if this process dies half-way. A batch that
 * lost the race to another roller adds nothing and says it is full, so that its caller tries again;
 * so does one whose zone was changed meanwhile.
 */
bool rollUpBatch(Database& database, int maxReports, RollupBatch* batch, std::string* error);

/**
 * Adds every report stored so far, one batch of kRollupBatchReports after another, or at most
 * @p maxBatches batches (0: no limit). Cheap when nothing is new: two indexed look-ups.
 * @p rolledUp (when set) counts the reports added.
 */
bool catchUpRollups(Database& database, std::string* error, std::int64_t* rolledUp = nullptr,
                    int maxBatches = 0);

/**
 * How far the roll-ups have come: reports counted, and reports stored but not yet counted, and
 * the time zone whose local days they count.
 */
struct RollupProgress
{
    std::int64_t counted = 0;
    std::int64_t pending = 0;
    std::string timeZone;
};

/** Counts the pending reports, in time proportional to their number. */
bool readRollupProgress(Database& database, RollupProgress* progress, std::string* error);

/** The number of reports counted so far, and (when set) their @p timeZone: one row read. */
bool readRolledUpCount(Database& database, std::int64_t* counted, std::string* error,
                       std::string* timeZone = nullptr);

/**
 * Makes @p timeZone the zone of the roll-ups. When it was another, the daily rows are dropped and
 * every report is counted again from the first, in the one transaction that records the zone, so
 * a page never adds one zone's days to another's. @p changed says whether it was another.
 */
bool setRollupTimeZone(Database& database, const std::string& timeZone, bool* changed,
                       std::string* error);

// Large enough that a million reports take a few hundred batches with few upserts each; the
// write lock is held only for a batch's upserts, a few milliseconds.
constexpr int kRollupBatchReports = 5000;

} // namespace OrbelCollector

#endif
