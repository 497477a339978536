/*
 * Writes log entries to stdout as single lines, shaped for the journal or for a plain reader
 * depending on where stdout goes. The level helpers all pass through logLine, which folds and
 * formats the text and hands the finished string to printBlock. The mutex is held only there, for
 * the write and flush, so threads format in parallel without mixing their output.
 */
#include "ConsoleLog.h"

#include "UtcTime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace OrbelCollector {
namespace {

std::mutex outputMutex;

const char* levelWord(LogLevel level)
{
    switch (level) {
    case LogLevel::Error:
        return "error";
    case LogLevel::Warning:
        return "warning";
    case LogLevel::Info:
        break;
    }
    return "info";
}

bool journalStream()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr)
        return false;
    // Both numbers must parse and both must match stdout: an inode number is unique only within
    // its device. A failed fstat counts as no journal.
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2)
        return false;
    struct stat out
    {
    };
    return ::fstat(STDOUT_FILENO, &out) == 0
           && static_cast<unsigned long long>(out.st_dev) == device
           && static_cast<unsigned long long>(out.st_ino) == inode;
}

} // namespace

bool stdoutIsJournal()
{
    // Read once: stdout does not change under a running collector.
    static const bool journal = journalStream();
    return journal;
}

// The enum's number is printed as the priority, so Warning gives "<4>"; renumbering LogLevel would
// change how the journal ranks the lines.
std::string formatLogLine(LogLevel level, const std::string& line, bool toJournal,
                          std::int64_t nowMs)
{
    // journald stamps every line itself, to the microsecond, and shows the priority as colour.
    if (toJournal)
        return "<" + std::to_string(static_cast<int>(level)) + ">" + oneLine(line) + "\n";
    return formatUtc(nowMs) + " " + levelWord(level) + " " + oneLine(line) + "\n";
}

void logLine(LogLevel level, const std::string& line)
{
    printBlock(formatLogLine(level, line, stdoutIsJournal(), nowMs()));
}

void logLine(const std::string& line)
{
    logLine(LogLevel::Info, line);
}

void logError(const std::string& line)
{
    logLine(LogLevel::Error, line);
}

void logWarning(const std::string& line)
{
    logLine(LogLevel::Warning, line);
}

std::string oneLine(const std::string& text)
{
    const char* const blanks = " \t";
    std::string folded;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        // Line breaks are not in blanks, so on a blank line the search stops at the break itself,
        // first equals end and nothing is added. The gap inside "\r\n" drops out the same way. "a
        // \n\tb" becomes "a; b".
        const size_t first = text.find_first_not_of(blanks, at);
        if (first < end) {
            // Here first < end, so end is at least 1 and end - 1 cannot wrap.
            const size_t last = text.find_last_not_of(blanks, end - 1);
            if (!folded.empty())
                folded += "; ";
            folded.append(text, first, last - first + 1);
        }
        at = end + 1;
    }
    return folded;
}

void printBlock(const std::string& text)
{
    std::lock_guard<std::mutex> lock(outputMutex);
    // Without the flush, lines would sit in stdio's buffer whenever stdout is a pipe or a file.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace OrbelCollector
