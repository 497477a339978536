#ifndef ORBELREPORT_COLLECTOR_CONSOLELOG_H
#define ORBELREPORT_COLLECTOR_CONSOLELOG_H

#include <string>

namespace OrbelCollector {

/** Prints @p line to stdout after the UTC time, whole and folded to one line, whichever thread
 * calls. */
void logLine(const std::string& line);

/**
 * @p text on one line: its lines (libpq's errors come as several, with a tab-indented hint)
 * trimmed and joined with "; ", so that each log entry stays one line a reader can grep.
 */
std::string oneLine(const std::string& text);

/** Prints @p text to stdout as it is, whole (the readable report of --verbose). */
void printBlock(const std::string& text);

} // namespace OrbelCollector

#endif
