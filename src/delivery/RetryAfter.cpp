/*
 * Finds the Retry-After of a 429 or 503 answer, tells a number from a date by its characters
 * alone, and clamps either to between 0 and kLongestServerPauseSeconds.
 */
#include "delivery/RetryAfter.h"

#include <curl/curl.h>

#include <algorithm>

namespace OrbelDelivery {
namespace {

bool allDigits(const std::string& text)
{
    // all_of holds for an empty range, so without the first test an empty value would count as 0
    // seconds.
    return !text.empty()
           && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int cappedSeconds(long long seconds)
{
    return static_cast<int>(
        std::max(0LL, std::min<long long>(seconds, kLongestServerPauseSeconds)));
}

int retryAfterSeconds(const std::string& value, std::time_t now)
{
    if (allDigits(value)) {
        long long seconds = 0;
        for (const char digit : value) {
            seconds = seconds * 10 + (digit - '0');
            // Checked after each digit, so a number of any length cannot overflow: "99999" stops
            // at its fourth digit, with seconds at 9999.
            if (seconds > kLongestServerPauseSeconds)
                return kLongestServerPauseSeconds;
        }
        return cappedSeconds(seconds);
    }
    // libcurl reads the three date forms a recipient has to accept (IMF-fixdate, RFC 850 and
    // asctime), the same parser it uses for cookie expiry dates.
    const std::time_t at = curl_getdate(value.c_str(), nullptr);
    if (at == -1)
        return kMalformedRetryAfterSeconds;
    // A date already past gives a negative difference, which becomes 0.
    return cappedSeconds(static_cast<long long>(at) - static_cast<long long>(now));
}

} // namespace

int serverPauseSeconds(long httpStatus,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::time_t now)
{
    if (httpStatus != 429 && httpStatus != 503)
        return 0;
    // Names are compared exactly, case included; the first match wins.
    const auto found = std::find_if(headers.begin(), headers.end(), [](const auto& header) {
        return header.first == kRetryAfterHeader;
    });
    return found == headers.end() ? 0 : retryAfterSeconds(found->second, now);
}

} // namespace OrbelDelivery
