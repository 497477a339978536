#ifndef ORBELREPORT_FAILUREBREAKER_H
#define ORBELREPORT_FAILUREBREAKER_H

#include <QtCore/QString>

#include <chrono>
#include <cstdint>

namespace OrbelDelivery {

/**
 * Keeps a host with a large spool and an unreachable or overloaded server from spending its
 * pool threads on transfers that cannot succeed, and from pressing a server that asked for time.
 *
 * After kFailuresToOpen consecutive network-level failures, or an answer that asks to come back
 * later, spooled reports that start within the pause are held back (the delivery queue posts
 * them when it ends). Then one job probes the server: a network failure opens the breaker again
 * for twice as long as before (at most kLongestNetworkPauseSeconds), another request to wait
 * opens it for what the server asked, any other HTTP answer closes it. Only an answer to a
 * transfer that began after the pause opened may close it: a 2xx to a post sent before a 503
 * says nothing about the server now. Each report URL has a state of its own, so a host that
 * changes server starts clean. Process-wide and thread-safe.
 */
namespace FailureBreaker {

using Clock = std::chrono::steady_clock;

constexpr int kFailuresToOpen = 3;
constexpr int kFirstNetworkPauseSeconds = 5;
/**
 * Short enough that a laptop back on its network delivers within 30 s: the queue adds at most a
 * quarter to it at random, and the probe that follows is answered.
 */
constexpr int kLongestNetworkPauseSeconds = 20;

enum class Decision { Transfer, Probe, Skip };

/** What a transfer was allowed to do, and which pauses had opened when it began. */
struct Ticket
{
    Decision decision = Decision::Transfer;
    std::uint64_t pausesOpened = 0;
};

/** Where the breaker of one URL stands, for the delivery queue. */
struct Pause
{
    enum class Stage { Closed, Open, ProbeDue, Probing };
    Stage stage = Stage::Closed;
    Clock::time_point openedAt;
    Clock::time_point openUntil;
};

/** What a job with a spool file, posting to @p url and starting now, does with its transfer. */
Ticket beforeTransfer(const QString& url, Clock::time_point now = Clock::now());

/** The ticket of a transfer that does not ask: a report without a spool file is always tried. */
Ticket unconditionalTransfer();

/** The transfer to @p url failed at the network level (refused, time-out, DNS, ...). */
void afterNetworkFailure(const QString& url, const Ticket& ticket,
                         Clock::time_point now = Clock::now());

/** The server at @p url asked for @p seconds (at least 1) before the next report. */
void afterServerPause(const QString& url, const Ticket& ticket, int seconds,
                      Clock::time_point now = Clock::now());

/** The server at @p url answered with an HTTP status, whichever, and asked for no pause. */
void afterHttpAnswer(const QString& url, const Ticket& ticket,
                     Clock::time_point now = Clock::now());

/** A probe ended without an answer or a failure (the process is ending): another may go. */
void afterAbandonedTransfer(const QString& url, const Ticket& ticket);

/** Where @p url's breaker stands at @p now. */
Pause pauseOf(const QString& url, Clock::time_point now = Clock::now());

/** Forgets every URL's state, as if no transfer had run. */
void forgetAll();

} // namespace FailureBreaker
} // namespace OrbelDelivery

#endif
