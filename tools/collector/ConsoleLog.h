#ifndef ORBELREPORT_COLLECTOR_CONSOLELOG_H
#define ORBELREPORT_COLLECTOR_CONSOLELOG_H

#include <string>

namespace OrbelCollector {

/** Prints @p line to stdout after the UTC time, whole, whichever thread calls. */
void logLine(const std::string& line);

/** Prints @p text to stdout as it is, whole (the readable report of --verbose). */
void printBlock(const std::string& text);

} // namespace OrbelCollector

#endif
