/*
 * Writes log lines and blocks of text to stdout under one lock, so that output from several
 * threads never mixes; logLine folds its text and hands the stamped result to printBlock, which
 * takes the lock.
 */
#include "ConsoleLog.h"

#include "UtcTime.h"

#include <cstdio>
#include <mutex>

namespace OrbelCollector {
namespace {

std::mutex outputMutex;

} // namespace

void logLine(const std::string& line)
{
    printBlock(formatUtc(nowMs()) + " " + oneLine(line) + "\n");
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
        // The search may run past this line's end, or give npos when only blanks are left; either
        // way first < end fails and the line is dropped. So "a\r\n\tb" gives "a; b", the empty
        // piece between \r and \n adding nothing.
        const size_t first = text.find_first_not_of(blanks, at);
        if (first < end) {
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
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace OrbelCollector
