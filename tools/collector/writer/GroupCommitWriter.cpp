#include "writer/GroupCommitWriter.h"

#include "Metrics.h"

namespace OrbelCollector {

using Clock = std::chrono::steady_clock;

GroupCommitWriter::GroupCommitWriter(std::unique_ptr<Store> store, StoreOpener reopen,
                                     Limits limits, ErrorLog logError)
    : m_reopen(std::move(reopen))
    , m_limits(limits)
    , m_logError(std::move(logError))
    , m_failing(store == nullptr)
{
    // The first thread takes the store it was given; the others open theirs at their first batch.
    m_threads.emplace_back(
        [this, first = std::move(store)]() mutable { run(std::move(first), true); });
    for (int i = 1; i < m_limits.writers; ++i)
        m_threads.emplace_back([this] { run(nullptr, false); });
    m_syncThread = std::thread([this] { syncCommitted(); });
    m_watchdog = std::thread([this] { answerLate(); });
}

void GroupCommitWriter::Answer::give(Verdict outcome)
{
    if (given.exchange(true))
        return; // answered already, as late
    if (callback)
        callback(outcome);
    else
        verdict->set_value(outcome);
}

GroupCommitWriter::~GroupCommitWriter()
{
    stop();
}

GroupCommitWriter::Expected::~Expected()
{
    if (m_writer)
        m_writer->withdraw();
}

GroupCommitWriter::Expected GroupCommitWriter::expect()
{
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_expected;
    m_lastArrival = now;
    return Expected(this);
}

void GroupCommitWriter::withdraw()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (--m_expected == 0) {
        lock.unlock();
        m_wake.notify_one();
    }
}

std::future<Verdict> GroupCommitWriter::submit(Expected expected, ReportRecord report)
{
    Pending pending;
    pending.report = std::move(report);
    pending.answer->verdict.emplace();
    return enqueue(std::move(expected), std::move(pending));
}

std::future<Verdict> GroupCommitWriter::submit(Expected expected, QuarantinedBody body)
{
    Pending pending;
    pending.quarantined = true;
    pending.body = std::move(body);
    pending.answer->verdict.emplace();
    return enqueue(std::move(expected), std::move(pending));
}

void GroupCommitWriter::submit(Expected expected, ReportRecord report, VerdictCallback answer)
{
    Pending pending;
    pending.report = std::move(report);
    pending.answer->callback = std::move(answer);
    enqueue(std::move(expected), std::move(pending));
}

void GroupCommitWriter::submit(Expected expected, QuarantinedBody body, VerdictCallback answer)
{
    Pending pending;
    pending.quarantined = true;
    pending.body = std::move(body);
    pending.answer->callback = std::move(answer);
    enqueue(std::move(expected), std::move(pending));
}

std::future<Verdict> GroupCommitWriter::enqueue(Expected expected, Pending pending)
{
    std::future<Verdict> verdict;
    if (pending.answer->verdict)
        verdict = pending.answer->verdict->get_future();
    const Clock::time_point now = Clock::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (std::exchange(expected.m_writer, nullptr))
        --m_expected;
    std::optional<Verdict> refused;
    if (m_stopping || Clock::now() < m_pausedUntil)
        refused = Verdict::Unavailable;
    else if (m_queue.size() >= m_limits.maxPending
             || m_queuedBytes + pending.bytes() > m_limits.maxPendingBytes)
        refused = Verdict::Busy;
    if (refused) {
        const bool lastExpected = m_expected == 0;
        lock.unlock();
        if (lastExpected)
            m_wake.notify_one();
        // Answered outside the lock: an answer given on its connection's own thread is written
        // at once.
        pending.settle(*refused);
        return verdict;
    }
    m_queuedBytes += pending.bytes();
    pending.queuedAt = now;
    m_lastArrival = now;
    if (m_queue.empty() && m_writing == 0)
        m_progressAt = pending.queuedAt;
    // Answers given are dropped from the front as new ones come, so the list stays short while
    // the writer keeps up.
    for (; !m_due.empty(); m_due.pop_front()) {
        const std::shared_ptr<Answer> first = m_due.front().second.lock();
        if (first && !first->given)
            break;
    }
    const bool watchdogIdle = m_due.empty();
    m_due.emplace_back(now + m_limits.answerWithin, pending.answer);
    if (watchdogIdle)
        m_watchdogWake.notify_one();
    m_queue.push_back(std::move(pending));
    collectorMetrics().queueDepth.set(static_cast<std::int64_t>(m_queue.size()));
    // Only these change what the writer waits for: a first report, a full batch, or the last
    // expected report (from then on it waits for the quiet gap alone).
    if (m_queue.size() == 1 || m_queue.size() == m_limits.maxBatch || m_expected == 0) {
        lock.unlock();
        m_wake.notify_one();
    }
    return verdict;
}

bool GroupCommitWriter::available() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_stopping && !m_failing;
}

bool GroupCommitWriter::stalled() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return (m_writing > 0 || !m_queue.empty()) && Clock::now() - m_progressAt > m_limits.stallAfter;
}

void GroupCommitWriter::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writersDone = true;
    }
    m_syncWake.notify_all();
    if (m_syncThread.joinable())
        m_syncThread.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_watchdogDone = true;
    }
    m_watchdogWake.notify_all();
    if (m_watchdog.joinable())
        m_watchdog.join();
}

// A writer stuck in the database (a lock that is never released, a server that stopped
// answering) would keep its clients waiting for as long as it lasts. Reports still queued when
// their time is up are taken out, never to be written; those already in a batch are answered
// now, and their batch's verdict is dropped when it comes.
void GroupCommitWriter::answerLate()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_watchdogDone)
            return;
        if (m_due.empty()) {
            m_watchdogWake.wait(lock);
            continue;
        }
        const Clock::time_point now = Clock::now();
        // A copy: submissions drop answered entries from the front while this waits.
        const Clock::time_point firstDue = m_due.front().first;
        if (firstDue > now) {
            m_watchdogWake.wait_until(lock, firstDue);
            continue;
        }
        std::deque<Pending> withdrawn;
        while (!m_queue.empty() && m_queue.front().queuedAt + m_limits.answerWithin <= now) {
            m_queuedBytes -= m_queue.front().bytes();
            withdrawn.push_back(std::move(m_queue.front()));
            m_queue.pop_front();
        }
        if (!withdrawn.empty())
            collectorMetrics().queueDepth.set(static_cast<std::int64_t>(m_queue.size()));
        std::vector<std::shared_ptr<Answer>> late;
        while (!m_due.empty() && m_due.front().first <= now) {
            if (std::shared_ptr<Answer> answer = m_due.front().second.lock())
                late.push_back(std::move(answer));
            m_due.pop_front();
        }
        lock.unlock();
        for (const std::shared_ptr<Answer>& answer : late)
            answer->give(Verdict::Stalled);
        for (Pending& pending : withdrawn)
            pending.settle(Verdict::Stalled);
        late.clear();
        withdrawn.clear();
        lock.lock();
    }
}

void GroupCommitWriter::run(std::unique_ptr<Store> store, bool probes)
{
    std::shared_ptr<CommitSync> sync = store ? store->deferCommitSyncs() : nullptr;
    std::deque<Pending> batch;
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto workOrStop = [this] { return m_stopping || !m_queue.empty(); };
    for (;;) {
        if (probes) {
            // Idle with a failed store: try it now and then, so that health comes back with it.
            while (!m_wake.wait_for(lock, m_limits.probeEvery, workOrStop)) {
                if (!m_failing)
                    continue;
                lock.unlock();
                const bool healed = probe(store, sync);
                lock.lock();
                if (healed && m_queue.empty() && m_writing == 0)
                    m_failing = false;
            }
        } else {
            m_wake.wait(lock, workOrStop);
        }
        if (m_syncFailed && store) {
            // A failed sync leaves the file's state unknown: the next batch opens it afresh.
            lock.unlock();
            closeStore(store, &sync);
            lock.lock();
            m_syncFailed = false;
        }
        if (m_queue.empty()) {
            lock.unlock();
            closeStore(store, &sync); // once what it committed is synced
            return;                   // stopping, and everything has been answered
        }
        waitForCompany(lock);
        // Another writer may have taken what this one waited on.
        const size_t take = std::min(m_queue.size(), m_limits.maxBatch);
        if (take == 0)
            continue;
        for (size_t i = 0; i < take; ++i) {
            m_queuedBytes -= m_queue.front().bytes();
            batch.push_back(std::move(m_queue.front()));
            m_queue.pop_front();
        }
        collectorMetrics().queueDepth.set(static_cast<std::int64_t>(m_queue.size()));
        ++m_writing;
        const bool more = !m_queue.empty();
        lock.unlock();
        // What this batch left behind is the next writer's, if there is one.
        if (more)
            m_wake.notify_one();
        writeBatch(store, sync, batch);
        batch.clear();
        lock.lock();
    }
}

// A batch closes when it is full, when its oldest report has waited the window, or when no
// request is on its way: none begun and none arrived for the quiet gap. With no gap it goes as
// soon as every begun request is queued, and the clients the last commit has just answered fill
// the next batch while this one commits.
void GroupCommitWriter::waitForCompany(std::unique_lock<std::mutex>& lock)
{
    // The window runs from the oldest report's arrival: reports that queued up during the last
    // commit have waited already and go at once.
    const Clock::time_point deadline = m_queue.front().queuedAt + m_limits.window;
    for (;;) {
        if (m_stopping || m_queue.empty() || m_queue.size() >= m_limits.maxBatch)
            return;
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return;
        if (m_expected > 0) {
            m_wake.wait_until(lock, deadline);
            continue;
        }
        const Clock::time_point quietAt = m_lastArrival + m_limits.quietGap;
        if (now >= quietAt)
            return;
        m_wake.wait_until(lock, std::min(deadline, quietAt));
    }
}

bool GroupCommitWriter::ensureStore(std::unique_ptr<Store>& store,
                                    std::shared_ptr<CommitSync>* sync)
{
    if (store)
        return true;
    std::string error;
    store = m_reopen(&error);
    if (!store) {
        m_logError("cannot open the database: " + error);
        return false;
    }
    *sync = store->deferCommitSyncs();
    return true;
}

void GroupCommitWriter::closeStore(std::unique_ptr<Store>& store, std::shared_ptr<CommitSync>* sync)
{
    if (*sync) {
        // Closing the last connection may remove the log before the sync thread gets to it.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_syncDone.wait(lock, [this] { return m_unsynced.empty() && m_syncing == 0; });
    }
    store.reset();
    sync->reset();
}

void GroupCommitWriter::writeBatch(std::unique_ptr<Store>& store, std::shared_ptr<CommitSync>& sync,
                                   std::deque<Pending>& batch)
{
    std::vector<ReportRecord> reports;
    std::vector<QuarantinedBody> quarantined;
    size_t bytes = 0; // what the batch holds until it is freed, counted before it moves
    for (Pending& pending : batch) {
        bytes += pending.bytes();
        if (pending.quarantined)
            quarantined.push_back(std::move(pending.body));
        else
            reports.push_back(std::move(pending.report));
    }
    std::vector<WriteOutcome> outcomes;
    std::string error;
    const Clock::time_point started = Clock::now();
    const bool written
        = ensureStore(store, &sync) && store->writeBatch(reports, quarantined, &outcomes, &error);
    if (written)
        collectorMetrics().observeCommit(batch.size(), Clock::now() - started);
    if (!written) {
        if (!error.empty())
            m_logError("cannot write to the database: " + error);
        // A fresh connection next time: the failure may have been the connection's own.
        closeStore(store, &sync);
    }
    size_t report = 0;
    for (Pending& pending : batch) {
        if (written && pending.quarantined)
            pending.outcome = Verdict::Quarantined;
        else if (written)
            pending.outcome
                = outcomes[report++] == WriteOutcome::Repeat ? Verdict::Repeat : Verdict::Stored;
    }
    if (written && sync) {
        // Answered by the sync thread once the commit is on disk; this thread goes on.
        Unsynced unsynced{std::move(batch), sync, bytes};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queuedBytes += unsynced.bytes; // still held, so still within the cap
            m_unsynced.push_back(std::move(unsynced));
        }
        m_syncWake.notify_one();
        store->betweenBatches();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failing = !written;
        --m_writing;
        m_progressAt = Clock::now();
        if (!written)
            m_pausedUntil = Clock::now() + m_limits.pauseAfterFailure;
    }
    settle(batch);
    if (written)
        store->betweenBatches();
}

bool GroupCommitWriter::probe(std::unique_ptr<Store>& store, std::shared_ptr<CommitSync>& sync)
{
    bool afterFailedSync = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        afterFailedSync = m_syncFailed && store;
        if (afterFailedSync)
            m_syncFailed = false;
    }
    if (afterFailedSync)
        closeStore(store, &sync);
    std::string error;
    // Opened here without a line per try: the failure was logged when it began.
    if (!store) {
        store = m_reopen(&error);
        if (!store)
            return false;
        sync = store->deferCommitSyncs();
    }
    if (!store->probeWrite(&error) || (sync && !sync->syncCommitted(&error))) {
        closeStore(store, &sync);
        return false;
    }
    m_logError("the database is writable again");
    return true;
}

void GroupCommitWriter::settle(std::deque<Pending>& batch)
{
    for (Pending& pending : batch)
        pending.settle(pending.outcome);
}

// One sync answers every batch committed before it began, so while one sync runs the writer's
// next commits gather for the one after.
void GroupCommitWriter::syncCommitted()
{
    std::shared_ptr<CommitSync> failedSync;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_syncWake.wait(lock, [this] { return !m_unsynced.empty() || m_writersDone; });
        if (m_unsynced.empty())
            return;
        std::deque<Unsynced> taken;
        taken.swap(m_unsynced);
        m_syncing = taken.size();
        lock.unlock();

        bool synced = true;
        std::string error;
        const CommitSync* done = nullptr;
        for (const Unsynced& unsynced : taken) {
            if (unsynced.sync.get() == done)
                continue;
            done = unsynced.sync.get();
            // After a failed sync a later one may succeed with the failed writes lost, so
            // nothing committed through that store counts until a fresh one has been opened.
            synced = unsynced.sync != failedSync && unsynced.sync->syncCommitted(&error);
            if (!synced) {
                failedSync = unsynced.sync;
                break;
            }
        }
        if (!error.empty())
            m_logError("cannot write to the database: " + error);
        size_t bytes = 0;
        for (Unsynced& unsynced : taken) {
            bytes += unsynced.bytes;
            if (synced)
                continue;
            for (Pending& pending : unsynced.batch)
                pending.outcome = Verdict::Unavailable;
        }
        lock.lock();
        m_failing = !synced;
        m_writing -= static_cast<int>(taken.size());
        m_progressAt = Clock::now();
        if (!synced) {
            m_pausedUntil = Clock::now() + m_limits.pauseAfterFailure;
            m_syncFailed = true;
        }
        lock.unlock();
        for (Unsynced& unsynced : taken)
            settle(unsynced.batch);
        taken.clear(); // the bodies are freed here, off the writer's thread
        lock.lock();
        m_queuedBytes -= bytes; // counted until freed, so memory stays within the cap
        m_syncing = 0;
        m_syncDone.notify_all();
    }
}

} // namespace OrbelCollector
