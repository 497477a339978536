#ifndef ORBELREPORT_DELIVERYQUEUE_H
#define ORBELREPORT_DELIVERYQUEUE_H

#include "delivery/SpoolListing.h"
#include "delivery/TransferSlots.h"

#include <QtCore/QString>

#include <chrono>

namespace OrbelDelivery {

/** A spooled report waiting for its turn in the delivery queue. */
struct WaitingReport
{
    QString directory;
    ListedReport file;
    // Network failures of this report in this process: past kMaxNetworkFailures it waits for
    // the next start, so that one report the network cannot carry is not tried for ever.
    int networkFailures = 0;
    // Not to be posted again before this: a network failure while the breaker stays closed
    // waits a little rather than being tried again at once.
    std::chrono::steady_clock::time_point notBefore;
    // A new report that found every transfer slot taken: it stands for the job the pool would
    // have run, and goes to the URL it was made for whatever the configuration says now.
    bool keepsItsUrl = false;
};

/**
 * Posts the spooled reports that wait: a replay's listing, taken newest first, and reports that
 * a pause held back, a passing failure sent back, or that found every transfer slot of their URL
 * taken. Per report URL at most kMaxTransfers of its jobs are under way at once, and no more
 * than TransferSlots allows (a few until the server has answered), so a replay holds ten jobs in
 * memory whatever the spool holds.
 * While the failure breaker is open nothing starts; when the pause ends (plus a random part,
 * so that a fleet of hosts paused together does not come back together) one job probes, and
 * once an answer closes the pause the rest follow, ten at a time. A timer thread of its own
 * wakes the queue at the end of a pause; it is stopped and joined as the process ends, and
 * from then on nothing starts. Process-wide and thread-safe.
 */
namespace DeliveryQueue {

constexpr int kMaxTransfers = TransferSlots::kMaxTransfers;
constexpr int kMaxNetworkFailures = 5;
/** How long a report waits after a network failure of its own before it is tried again. */
constexpr std::chrono::seconds kRetryAfterNetworkFailure{5};
/** Held-back reports kept in memory per URL; the rest wait on disk for the next start. */
constexpr int kMaxHeldReports = SpoolLimits::kDefaultMaxFiles;
constexpr std::chrono::milliseconds kLeastResumeSpread{250};
constexpr std::chrono::milliseconds kLongestResumeSpread{30000};

/**
 * Replays @p listing to @p url, newest first, replacing a replay of the same folder not yet
 * done. Reports past @p limits are removed first, oldest first, on a pool thread, with one log
 * line. Called on the host's thread.
 */
void replay(const QString& url, SpoolListing listing, const SpoolLimits& limits);

/** How a job of @p url ended, for the queue. */
struct JobEnd
{
    bool fromQueue = false;
    bool probeCandidate = false;
    // A report to be posted again later; null when the job is done with its report.
    const WaitingReport* heldBack = nullptr;
};

/** A job ended: lets the next waiting reports start. */
void jobEnded(const QString& url, const JobEnd& end);

/**
 * What waits goes to @p url from now on; with an empty @p url it is dropped (the files stay).
 * Called on the host's thread when the configuration changes.
 */
void retarget(const QString& url);

/**
 * True once the last retarget() was to an empty URL: the host turned reporting off, and may have
 * removed the spool folder to purge what waits there. Any thread.
 */
bool reportingIsOff();

/** Stops and joins the timer thread; called as the process ends, without its lock held. */
void stopWaking();

/**
 * The most that the end of a pause of @p length is put off, at random, before the waiting
 * reports resume: a quarter of it, at least kLeastResumeSpread so that short pauses spread too,
 * at most kLongestResumeSpread so that long ones do not grow by minutes.
 */
std::chrono::milliseconds resumeSpread(std::chrono::milliseconds length);

/** How many reports wait for @p url, in memory and in listings. */
int waitingCount(const QString& url);

/** Forgets every waiting report (tests and benchmarks). */
void forgetAll();

} // namespace DeliveryQueue
} // namespace OrbelDelivery

#endif
