#ifndef UTILITY_LOG_H
#define UTILITY_LOG_H

/**
 * @file
 * The logging function OrbelReport imports from the host's `Utility` library, and the
 * stand-in's functions that route or silence its lines.
 *
 * A host that ships its own `Utility` exports Log() with exactly this signature (C++ linkage);
 * SetLogSink() and SetLogEcho() exist only in the stand-in built from platform/utility.
 */

#include <functional>
#include <string>

// A host's own Utility.dll builds with UTILITY_BUILDING defined, as the stand-in does; OrbelReport
// and other users of the DLL import Log().
#if defined(_WIN32)
#if defined(UTILITY_BUILDING)
#define UTILITY_EXPORT __declspec(dllexport)
#else
#define UTILITY_EXPORT __declspec(dllimport)
#endif
#elif defined(UTILITY_BUILDING)
#define UTILITY_EXPORT __attribute__((visibility("default")))
#else
#define UTILITY_EXPORT
#endif

// The compiler checks each call's arguments against its format where it can (GCC and Clang).
#if defined(__GNUC__)
#define UTILITY_PRINTF_FORMAT(formatIndex, firstArgument)                                          \
    __attribute__((format(__printf__, formatIndex, firstArgument)))
#else
#define UTILITY_PRINTF_FORMAT(formatIndex, firstArgument)
#endif

/**
 * Formats one message and writes it as one line to stderr (unless SetLogEcho() turned that
 * off), then hands it to the sink installed with SetLogSink(), if any. The line reads
 * "2026-01-31 12:00:00.000Z [Report] 1 report OK!!!": UTC time, tag, level, message. Safe to
 * call from several threads at once; OrbelReport calls it from pool threads.
 *
 * @param tag what the message is about; OrbelReport passes "Report"
 * @param level 1 for information, 2 for a failure
 * @param format printf-style format (OrbelReport uses %s and %d), followed by its arguments
 */
UTILITY_EXPORT void Log(const char* tag, int level, const char* format, ...)
    UTILITY_PRINTF_FORMAT(3, 4);

/**
 * Receives every message Log() formats: its tag, level and text (without a newline). The text
 * is the bytes OrbelReport formatted: UTF-8, except the spool file's path in "start report",
 * which comes in the local 8-bit encoding (on Windows the ANSI code page, where a character the
 * code page cannot write shows as '?'). Called on the thread that logged, one call at a time.
 */
using LogSink = std::function<void(const std::string& tag, int level, const std::string& message)>;

/**
 * Installs a sink that receives every message after formatting, replacing the one before. The
 * sink must not call Log() itself.
 *
 * @param sink the new sink; an empty one removes the sink
 */
UTILITY_EXPORT void SetLogSink(LogSink sink);

/**
 * Turns the stderr line on or off; the sink is called either way.
 *
 * @param enabled true (the default) to write each message to stderr, false to stop
 */
UTILITY_EXPORT void SetLogEcho(bool enabled);

#endif // UTILITY_LOG_H
