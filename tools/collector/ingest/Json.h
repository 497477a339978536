#ifndef ORBELREPORT_COLLECTOR_JSON_H
#define ORBELREPORT_COLLECTOR_JSON_H

#include <string>
#include <string_view>

namespace OrbelCollector {

/** Appends @p text (UTF-8) to @p out as a JSON string: quoted, with quotes, backslashes and control
 * characters escaped. */
void appendJsonString(std::string* out, std::string_view text);

} // namespace OrbelCollector

#endif
