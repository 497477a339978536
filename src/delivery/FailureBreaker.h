#ifndef ORBELREPORT_FAILUREBREAKER_H
#define ORBELREPORT_FAILUREBREAKER_H

#include <chrono>

namespace OrbelDelivery {

/**
 * Keeps a host with a large spool and an unreachable server from spending minutes in
 * transfers that cannot succeed (the host's QCoreApplication waits for them when it quits).
 *
 * After kFailuresToOpen consecutive network-level failures, jobs that start within the next
 * kOpenSeconds skip their transfer and keep their spool file. Then one job probes the server:
 * a network failure opens the breaker again, any HTTP answer closes it. Process-wide and
 * thread-safe.
 */
namespace FailureBreaker {

using Clock = std::chrono::steady_clock;

constexpr int kFailuresToOpen = 3;
constexpr int kOpenSeconds = 60;

enum class Decision { Transfer, Probe, Skip };

/** What a job starting now does with its transfer. */
Decision beforeTransfer(Clock::time_point now = Clock::now());

/** The transfer failed at the network level (refused, time-out, DNS, ...). */
void afterNetworkFailure(Decision decision, Clock::time_point now = Clock::now());

/** The server answered with an HTTP status, whichever. */
void afterHttpAnswer();

} // namespace FailureBreaker
} // namespace OrbelDelivery

#endif
