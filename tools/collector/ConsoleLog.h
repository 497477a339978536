#ifndef ORBELREPORT_COLLECTOR_CONSOLELOG_H
#define ORBELREPORT_COLLECTOR_CONSOLELOG_H

#include <cstdint>
#include <string>

namespace OrbelCollector {

/** How much a log line matters, as syslog and journalctl -p rank it. */
enum class LogLevel { Error = 3, Warning = 4, Info = 6 };

/**
 * Prints @p line to stdout at @p level, whole and folded to one line, whichever thread calls:
 * under the journal with its priority prefix ("<3>"), elsewhere after the UTC time and the
 * level's word ("2027-01-02T10:00:00.000Z error ...").
 */
void logLine(LogLevel level, const std::string& line);

/** An information line: logLine(LogLevel::Info, @p line). */
void logLine(const std::string& line);
void logError(const std::string& line);
void logWarning(const std::string& line);

/**
 * The line logLine prints, with its end: for the journal ("<6>text"), or stamped with the UTC
 * time @p nowMs and the level's word.
 */
std::string formatLogLine(LogLevel level, const std::string& line, bool toJournal,
                          std::int64_t nowMs);

/**
 * Whether stdout is the journal's stream: systemd names it in JOURNAL_STREAM ("DEVICE:INODE"),
 * which a child that inherits the variable but not the stream must not believe.
 */
bool stdoutIsJournal();

/**
 * @p text on one line: its lines (libpq's errors come as several, with a tab-indented hint)
 * trimmed and joined with "; ", so that each log entry stays one line a reader can grep.
 */
std::string oneLine(const std::string& text);

/** Prints @p text to stdout as it is, whole, under the lock the log lines take. */
void printBlock(const std::string& text);

} // namespace OrbelCollector

#endif
