#ifndef ORBELREPORT_COLLECTOR_GROUPCOMMITWRITER_H
#define ORBELREPORT_COLLECTOR_GROUPCOMMITWRITER_H

#include "store/Store.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace OrbelCollector {

/** What became of one submitted report or quarantined body. */
enum class Verdict {
    Stored,      // committed
    Repeat,      // its key was already stored; nothing written
    Quarantined, // the body was committed to the quarantine table
    Busy,        // the queue was full: nothing written
    Unavailable, // the database failed or is down: nothing of it counts as written
    Stalled,     // no verdict within Limits::answerWithin; it may still be written later
};

/**
 * The one thread that writes to the store. Request threads submit and wait for their verdict;
 * the writer takes what has arrived within a short window into one transaction, commits it and
 * then answers every request of the batch, so a verdict of Stored always follows a commit. On a
 * store whose commits are synced apart (SQLite), a sync thread answers instead, once the sync
 * after the commit is done, while the writer goes on with the next batch.
 * The queue is bounded: when it is full a submission is refused at once, so request threads
 * never wait on the database for room; and a verdict that has not come within
 * Limits::answerWithin is given as Stalled, so no request waits on a stuck database either.
 */
class GroupCommitWriter
{
public:
    /** Opens a store; the writer calls it again after the store it had failed. */
    using StoreOpener = std::function<std::unique_ptr<Store>(std::string* error)>;
    using ErrorLog = std::function<void(const std::string& message)>;

    struct Limits
    {
        size_t maxPending = 10000; // reports waiting for the writer
        size_t maxPendingBytes
            = size_t{256} * 1024 * 1024; // and their bodies, so memory stays bounded
        size_t maxBatch = 500;           // reports in one transaction
        // How long the oldest report may wait for company. Short: with many connections some
        // request is nearly always on its way, so a free writer waits out the whole window, and
        // 2 ms was as long as a commit itself (1,000 connections: 0.5 ms stored 5 % more on
        // SQLite and 8 % more at 100; on PostgreSQL 0.5 ms was ahead in both runs).
        std::chrono::microseconds window{500};
        // With no request begun, the batch still waits this long after the last arrival, for
        // the clients the last commit answered, whose next reports may be on the way. None by
        // default: where a commit's cost grows with its reports (SQLite, and PostgreSQL on the
        // same machine, as measured) a batch that goes at once lets the next one fill while it
        // commits, and waiting was slower. A commit that costs mostly a fixed round trip may
        // gain from a gap.
        std::chrono::microseconds quietGap{0};
        // Threads that each write batches on a store session of their own, side by side. Only
        // an engine whose transactions commit in parallel gains (PostgreSQL: one session is one
        // server process); SQLite has one write lock, so it takes one.
        int writers = 1;
        std::chrono::milliseconds pauseAfterFailure{1000}; // answer Unavailable without trying
        // Work that has waited this long with no commit finishing means a writer stuck behind
        // a lock or a dead connection, which the health check must show before posts time out.
        std::chrono::milliseconds stallAfter{3000};
        // A report with no verdict by then is answered Stalled, so that its client does not
        // time out on a writer stuck in the database; one still queued is not written at all.
        std::chrono::milliseconds answerWithin{30000};
        // How often an idle writer whose store failed tries it again by itself, so that the
        // health check turns good once the fault has passed, with no report to show it.
        std::chrono::milliseconds probeEvery{1000};
    };

    GroupCommitWriter(std::unique_ptr<Store> store, StoreOpener reopen, Limits limits,
                      ErrorLog logError);
    /** Stops as stop() does. */
    ~GroupCommitWriter();
    GroupCommitWriter(const GroupCommitWriter&) = delete;
    GroupCommitWriter& operator=(const GroupCommitWriter&) = delete;

    /**
     * A report whose request has begun. While any is expected, the writer keeps its batch open
     * (within the window) for it; once every expected report is queued and none has arrived for
     * Limits::quietGap, the batch goes. Dropping it unsubmitted (a refused request) withdraws it.
     */
    class Expected
    {
    public:
        Expected(Expected&& other) noexcept
            : m_writer(std::exchange(other.m_writer, nullptr))
        {
        }
        Expected& operator=(Expected&&) = delete;
        ~Expected();

    private:
        friend class GroupCommitWriter;
        explicit Expected(GroupCommitWriter* writer)
            : m_writer(writer)
        {
        }
        GroupCommitWriter* m_writer;
    };

    Expected expect();

    std::future<Verdict> submit(Expected expected, ReportRecord report);
    std::future<Verdict> submit(Expected expected, QuarantinedBody body);

    /**
     * As above, but @p answer is called with the verdict instead: on the writer's thread after
     * the commit, or on the caller's at once when the report is refused. A request that waits
     * for its commit this way holds no thread. @p answer must not call into the writer.
     */
    using VerdictCallback = std::function<void(Verdict verdict)>;
    void submit(Expected expected, ReportRecord report, VerdictCallback answer);
    void submit(Expected expected, QuarantinedBody body, VerdictCallback answer);

    /**
     * False from a failed write or open until the next write succeeds, or until the writer's own
     * try of the store does (every Limits::probeEvery while no report comes).
     */
    bool available() const;

    /**
     * True when reports are waiting or being written and no write has finished for longer than
     * Limits::stallAfter, counted from the last write or from when work arrived at an idle writer.
     */
    bool stalled() const;

    /** Refuses new submissions, commits and answers everything queued, and joins the thread. */
    void stop();

private:
    /** Where one verdict goes, given once: by the writer, or by the watchdog when it is late. */
    struct Answer
    {
        std::atomic<bool> given{false};
        std::optional<std::promise<Verdict>> verdict; // for a caller that waits on a future
        VerdictCallback callback;                     // set: called in place of the promise

        void give(Verdict outcome);
    };

    struct Pending
    {
        bool quarantined = false;
        ReportRecord report;
        QuarantinedBody body;
        std::shared_ptr<Answer> answer = std::make_shared<Answer>();
        std::chrono::steady_clock::time_point queuedAt;
        Verdict outcome = Verdict::Unavailable; // once written, what its answer will be

        void settle(Verdict given) { answer->give(given); }

        /** What it holds in memory, near enough: the body, and its fields as JSON. */
        size_t bytes() const
        {
            return quarantined ? body.rawBody.size()
                               : report.rawBody.size() + report.fieldsJson.size();
        }
    };

    /** Batches committed on a store whose commits are synced apart (see Store::deferCommitSyncs).
     */
    struct Unsynced
    {
        std::deque<Pending> batch;
        std::shared_ptr<CommitSync> sync;
        size_t bytes = 0;
    };

    std::future<Verdict> enqueue(Expected expected, Pending pending);
    void withdraw();
    void run(std::unique_ptr<Store> store, bool probes);
    void waitForCompany(std::unique_lock<std::mutex>& lock);
    void writeBatch(std::unique_ptr<Store>& store, std::shared_ptr<CommitSync>& sync,
                    std::deque<Pending>& batch);
    bool ensureStore(std::unique_ptr<Store>& store, std::shared_ptr<CommitSync>* sync);
    void closeStore(std::unique_ptr<Store>& store, std::shared_ptr<CommitSync>* sync);
    void syncCommitted();
    void settle(std::deque<Pending>& batch);
    bool probe(std::unique_ptr<Store>& store, std::shared_ptr<CommitSync>& sync);
    void answerLate();

    const StoreOpener m_reopen;
    const Limits m_limits;
    const ErrorLog m_logError;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Pending> m_queue;
    size_t m_queuedBytes = 0;
    bool m_stopping = false;
    int m_expected = 0;                                  // requests begun but not yet queued
    std::chrono::steady_clock::time_point m_lastArrival; // a request begun or queued
    std::chrono::steady_clock::time_point m_pausedUntil; // submissions get Unavailable until then
    bool m_failing;    // until a write succeeds; from the start when there is no store yet
    int m_writing = 0; // batches out of the queue and not yet answered
    std::chrono::steady_clock::time_point m_progressAt; // last write finished, or work arrived
    std::vector<std::thread> m_threads;                 // each with its own store

    // Committed batches whose sync is still to come, in commit order, and the thread that syncs
    // them and answers: the writer meanwhile writes the next batch.
    std::deque<Unsynced> m_unsynced;
    size_t m_syncing = 0;       // batches taken by the sync thread and not yet answered
    bool m_syncFailed = false;  // the writers start over with a fresh store
    bool m_writersDone = false; // every writer thread has returned
    std::condition_variable m_syncWake;
    std::condition_variable m_syncDone;
    std::thread m_syncThread;

    // Every answer not yet given, by when it is due, in the order submitted; the watchdog
    // answers the late ones Stalled.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::weak_ptr<Answer>>> m_due;
    bool m_watchdogDone = false;
    std::condition_variable m_watchdogWake;
    std::thread m_watchdog;
};

} // namespace OrbelCollector

#endif
