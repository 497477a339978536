#include "Log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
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

// UTC, computed by hand: gmtime_r and localtime_r go through glibc's time-zone state, which
// other threads of the host may be resetting at the same moment.
std::string timestamp()
{
    using namespace std::chrono;
    const auto sinceEpoch = system_clock::now().time_since_epoch();
    const long long totalMillis = duration_cast<milliseconds>(sinceEpoch).count();
    const long long totalSeconds = totalMillis / 1000;
    const long long secondOfDay = totalSeconds % 86400;

    // Civil date from days since 1970-01-01 (H. Hinnant's days_from_civil, inverted).
    const long long days = totalSeconds / 86400 + 719468;
    const long long era = days / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra
        = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthIndex = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    const int month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    const int year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));

    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03dZ", year, month, day,
                  static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                  static_cast<int>(secondOfDay % 60), static_cast<int>(totalMillis % 1000));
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
