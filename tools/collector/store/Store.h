#ifndef ORBELREPORT_COLLECTOR_STORE_H
#define ORBELREPORT_COLLECTOR_STORE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace OrbelCollector {

/** One accepted report, as the writer hands it to the store. */
struct ReportRecord
{
    std::string idempotencyKey;    // normalised (no quotes); empty when the client sent none
    std::int64_t receivedAtMs = 0; // UTC, milliseconds since the epoch
    std::string type;
    std::string productId;
    std::string productVersion;
    std::string rawBody;    // the bytes as received
    std::string fieldsJson; // the decoded items as one JSON object, keys in body order
};

/** A body that can never be accepted (not a well-formed UTF-8 form), kept for inspection. */
struct QuarantinedBody
{
    std::string idempotencyKey;
    std::int64_t receivedAtMs = 0;
    std::string reason;
    std::string rawBody;
};

/** What became of one report of a batch. */
enum class WriteOutcome { Stored, Repeat };

/** A stored report as read back (export, dashboard). */
struct StoredReport
{
    std::int64_t id = 0;
    std::string idempotencyKey;
    std::int64_t receivedAtMs = 0;
    std::string type;
    std::string productId;
    std::string productVersion;
    std::string fieldsJson;
};

/** Which reports a read returns; an empty field does not filter. Times are UTC milliseconds. */
struct ReportQuery
{
    std::int64_t sinceMs = 0; // inclusive
    std::int64_t untilMs = 0; // exclusive; 0 means no upper bound
    std::string type;
    std::string productId;
    std::string productVersion;
    std::int64_t limit = 0; // 0 means all
    bool newestFirst = false;
};

/** What one collector answered during one minute. */
struct MinuteCounts
{
    std::int64_t minuteStartMs = 0; // UTC, a whole minute
    std::int64_t stored = 0;        // new reports, keyed or not
    std::int64_t repeats = 0;       // keys already stored: answered 2xx, nothing written
    std::int64_t unkeyed = 0;       // of the stored, those without a key
    std::int64_t quarantined = 0;
    std::int64_t unavailable = 0; // answered 503
};

/**
 * Makes durable what a store's commits have written so far, for a store whose commits return
 * before that. Any thread may call it, beside the store's own.
 */
class CommitSync
{
public:
    virtual ~CommitSync() = default;
    /** True once every commit that returned before this call is on disk. */
    virtual bool syncCommitted(std::string* error) = 0;
};

/**
 * One storage engine. A store is used by one thread at a time (the writer, or a reader holding
 * a store of its own); every statement binds its values, none is built from report contents.
 */
class Store
{
public:
    virtual ~Store() = default;

    /**
     * Writes @p reports and @p quarantined in one transaction and commits it durably. A report
     * whose key is already stored is a repeat: nothing is written for it. On success @p outcomes
     * holds one entry per report, in order. On false nothing of the batch counts as stored and
     * @p error says why.
     */
    virtual bool writeBatch(const std::vector<ReportRecord>& reports,
                            const std::vector<QuarantinedBody>& quarantined,
                            std::vector<WriteOutcome>* outcomes, std::string* error)
        = 0;

    /** Deletes reports received before @p cutoffMs, with their keys; @p deleted counts them. */
    virtual bool deleteReceivedBefore(std::int64_t cutoffMs, std::int64_t* deleted,
                                      std::string* error)
        = 0;

    /**
     * Counts in @p count the reports received from @p sinceMs (inclusive) to @p untilMs
     * (exclusive, 0 for no bound), stopping at @p limit (0 for none).
     */
    virtual bool countReceived(std::int64_t sinceMs, std::int64_t untilMs, std::int64_t limit,
                               std::int64_t* count, std::string* error);

    /** Calls @p visit for each report that @p query selects, oldest first unless asked; stops when
     * it returns false. */
    virtual bool forEachReport(const ReportQuery& query,
                               const std::function<bool(const StoredReport&)>& visit,
                               std::string* error)
        = 0;

    /**
     * Runs, on the writer's thread after a batch's commit, what the engine keeps off the commit
     * itself (SQLite: copying a log grown too long into the database).
     */
    virtual void betweenBatches() {}

    /**
     * From now on writeBatch() returns once the batch is committed but perhaps before it is on
     * disk, and the object returned makes it so; a writer can then write its next batch while the
     * last one syncs. Null, changing nothing, where every commit is durable when it returns.
     */
    virtual std::shared_ptr<CommitSync> deferCommitSyncs() { return nullptr; }

    /** True while the database answers. */
    virtual bool ping(std::string* error) = 0;

    /**
     * True when a write would go through now: the writer's check of a store that failed, with
     * no report to try. By default the database answering is enough.
     */
    virtual bool probeWrite(std::string* error) { return ping(error); }

    /**
     * Adds @p counts to the row of their minute (several collectors may add to one row). What
     * the reports table alone cannot tell the dashboard: repeats dropped, 503s answered.
     */
    virtual bool addMinuteCounts(const MinuteCounts& counts, std::string* error);
};

// Reads every row: the engines count with their index instead.
inline bool Store::countReceived(std::int64_t sinceMs, std::int64_t untilMs, std::int64_t limit,
                                 std::int64_t* count, std::string* error)
{
    ReportQuery query;
    query.sinceMs = sinceMs;
    query.untilMs = untilMs;
    query.limit = limit;
    *count = 0;
    return forEachReport(
        query,
        [count](const StoredReport&) {
            ++*count;
            return true;
        },
        error);
}

// Engines that keep no counts yet accept them and drop them.
inline bool Store::addMinuteCounts(const MinuteCounts&, std::string*)
{
    return true;
}

/**
 * Opens (creating and migrating on first use) the store at @p location, with the engine that the
 * engine table (store/EngineTable.cpp) finds for it. Null on failure, with @p error set.
 */
std::unique_ptr<Store> openStore(const std::string& location, std::string* error);

} // namespace OrbelCollector

#endif
