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
    printBlock(formatUtc(nowMs()) + " " + line + "\n");
}

void printBlock(const std::string& text)
{
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace OrbelCollector
