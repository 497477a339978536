#ifndef ORBELREPORT_FAILUREBREAKER_H
#define ORBELREPORT_FAILUREBREAKER_H

#include <QtCore/QString>

#include <chrono>

namespace OrbelDelivery {

/**
 * Keeps a host with a large spool and an unreachable or overloaded server from spending its
 * pool threads on transfers that cannot succeed, and from pressing a server that asked for time.
 *
 * After kFailuresToOpen consecutive network-level failures, or an answer that asks to come back
 * later, jobs that start within the pause skip their transfer and keep their spool file. Then
 * one job probes the server: a network failure or another request to wait opens the breaker
 * again, any other HTTP answer closes it. Each report URL has a state of its own, so a host that
 * changes server starts clean. Process-wide and thread-safe.
 */
namespace FailureBreaker {

using Clock = std::chrono::steady_clock;

constexpr int kFailuresToOpen = 3;
constexpr int kOpenSeconds = 60;

enum class Decision { Transfer, Probe, Skip };

/** What a job with a spool file, posting to @p url and starting now, does with its transfer. */
Decision beforeTransfer(const QString& url, Clock::time_point now = Clock::now());

/** The transfer to @p url failed at the network level (refused, time-out, DNS, ...). */
void afterNetworkFailure(const QString& url, Decision decision,
                         Clock::time_point now = Clock::now());

/** The server at @p url asked for @p seconds (at least 1) before the next report. */
void afterServerPause(const QString& url, Decision decision, int seconds,
                      Clock::time_point now = Clock::now());

/** The server at @p url answered with an HTTP status, whichever, and asked for no pause. */
void afterHttpAnswer(const QString& url);

/** Forgets every URL's state, as if no transfer had run. */
void forgetAll();

} // namespace FailureBreaker
} // namespace OrbelDelivery

#endif
