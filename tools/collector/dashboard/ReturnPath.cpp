#include "dashboard/ReturnPath.h"

namespace OrbelCollector {

namespace {

constexpr size_t kMaxReturnPathBytes = 2048;

} // namespace

std::string safeReturnPath(const std::string& asked)
{
    if (asked.empty() || asked.size() > kMaxReturnPathBytes || asked[0] != '/')
        return "/";
    if (asked.size() > 1 && (asked[1] == '/' || asked[1] == '\\'))
        return "/";
    for (const char c : asked) {
        const auto byte = static_cast<unsigned char>(c);
        // Browsers drop tabs and line breaks and read a backslash as a slash.
        if (byte < 0x20 || byte == 0x7f || c == '\\')
            return "/";
    }
    if (asked.rfind("/login", 0) == 0)
        return "/";
    return asked;
}

} // namespace OrbelCollector
