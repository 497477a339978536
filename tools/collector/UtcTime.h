#ifndef ORBELREPORT_COLLECTOR_UTCTIME_H
#define ORBELREPORT_COLLECTOR_UTCTIME_H

#include <cstdint>
#include <string>
#include <string_view>

namespace OrbelCollector {

/** Now, in UTC milliseconds since the epoch. */
std::int64_t nowMs();

/** @p ms as "2026-12-23T10:41:07.123Z". */
std::string formatUtc(std::int64_t ms);

/** Reads "2026-12-23", "2026-12-23T10:41:07Z" or "2026-12-23T10:41:07.123Z" (UTC). */
bool parseUtc(std::string_view text, std::int64_t* ms);

} // namespace OrbelCollector

#endif
