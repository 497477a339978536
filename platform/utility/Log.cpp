#include "Log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace {

// Never destroyed: pool threads of the host may still log while statics are torn down at exit.
std::mutex& logMutex()
{
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}

LogSink& installedSink()
{
    static LogSink* const sink = new LogSink;
    return *sink;
}

bool& echoEnabled()
{
    static bool enabled = true;
    return enabled;
}

std::string formatMessage(const char* format, va_list args)
{
    va_list sizing;
    va_copy(sizing, args);
    const int length = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    if (length <= 0)
        return std::string();
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return std::string(buffer.data(), static_cast<size_t>(length));
}

std::string timestamp()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    localtime_r(&seconds, &parts);
    char text[40];
    const size_t used = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    std::snprintf(text + used, sizeof text - used, ".%03d", static_cast<int>(millis));
    return text;
}

} // namespace

void Log(const char* tag, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string message = formatMessage(format, args);
    va_end(args);
    const std::string tagText = tag ? tag : "";

    // One lock around both outputs keeps lines whole and the sink's calls in a single order.
    std::lock_guard<std::mutex> lock(logMutex());
    if (echoEnabled())
        std::fprintf(stderr, "%s [%s] %d %s\n", timestamp().c_str(), tagText.c_str(), level,
                     message.c_str());
    if (installedSink())
        installedSink()(tagText, level, message);
}

void SetLogSink(LogSink sink)
{
    std::lock_guard<std::mutex> lock(logMutex());
    installedSink() = std::move(sink);
}

void SetLogEcho(bool enabled)
{
    std::lock_guard<std::mutex> lock(logMutex());
    echoEnabled() = enabled;
}
