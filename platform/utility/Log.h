#ifndef UTILITY_LOG_H
#define UTILITY_LOG_H

// Stand-in for the host's Utility library: the one logging entry point the reporter imports,
// plus a sink so that tests and hosts can see every formatted message.

#include <functional>
#include <string>

#if defined(UTILITY_BUILDING)
#define UTILITY_EXPORT __attribute__((visibility("default")))
#else
#define UTILITY_EXPORT
#endif

/**
 * Formats @p format (printf style, %s and %d) and writes one line with a timestamp, @p tag and
 * @p level to stderr. Safe to call from several threads at once.
 */
UTILITY_EXPORT void Log(const char* tag, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

using LogSink = std::function<void(const std::string& tag, int level, const std::string& message)>;

/**
 * Installs @p sink to receive every message after formatting; an empty sink removes it.
 */
UTILITY_EXPORT void SetLogSink(LogSink sink);

/**
 * Turns the stderr line on or off (on by default); the sink is called either way.
 */
UTILITY_EXPORT void SetLogEcho(bool enabled);

#endif // UTILITY_LOG_H
