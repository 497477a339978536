#ifndef ORBELREPORT_RETRYAFTER_H
#define ORBELREPORT_RETRYAFTER_H

#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace OrbelDelivery {

/** The response header a server sets to say when to come back. */
constexpr char kRetryAfterHeader[] = "Retry-After";

/** The longest pause a server can ask for: a wrong date must not silence a host for good. */
constexpr int kLongestServerPauseSeconds = 3600;
/** The pause for a Retry-After that is neither a number of seconds nor an HTTP date. */
constexpr int kMalformedRetryAfterSeconds = 60;

/**
 * How many seconds the server asked to wait with the answer @p httpStatus and its headers
 * @p headers, at the time @p now: only a 429 or 503 with Retry-After asks, either in
 * delay-seconds or as an HTTP date, and at most kLongestServerPauseSeconds. 0 when the answer
 * asks for no pause, or for one already over.
 */
int serverPauseSeconds(long httpStatus,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::time_t now);

} // namespace OrbelDelivery

#endif
