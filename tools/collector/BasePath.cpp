/*
 * Reduces the --base-path text to a prefix that is either empty or "/a/b" without a slash at the
 * end, so that the other functions can build addresses and cookie paths by plain concatenation,
 * with no escaping.
 */
#include "BasePath.h"

namespace OrbelCollector {
namespace {

bool isSegmentByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
           || c == '.' || c == '_' || c == '~';
}

} // namespace

bool readBasePath(const std::string& text, std::string* base, std::string* error)
{
    std::string trimmed = text;
    // The size test keeps a lone "/", so "/", "//" and the empty text all end up as the root.
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    if (trimmed.empty() || trimmed == "/") {
        base->clear();
        return true;
    }
    const auto refuse = [&](const char* why) {
        *error = "bad value for --base-path: " + text + " (" + why + ")";
        return false;
    };
    if (trimmed.front() != '/')
        return refuse("it starts with /");
    size_t segmentStart = 1;
    // The loop runs one past the last byte so that the end of the text closes the last segment as
    // a slash would. In "/a//b" the slash at 2 closes "a", and the one at 3 closes an empty
    // segment, which is refused.
    for (size_t i = 1; i <= trimmed.size(); ++i) {
        if (i < trimmed.size() && trimmed[i] != '/') {
            if (!isSegmentByte(trimmed[i]))
                return refuse("letters, digits, -._~ and / only");
            continue;
        }
        const std::string segment = trimmed.substr(segmentStart, i - segmentStart);
        if (segment.empty())
            return refuse("no empty segment");
        if (segment == "." || segment == "..")
            return refuse("no . or .. segment");
        segmentStart = i + 1;
    }
    *base = trimmed;
    return true;
}

std::string underBasePath(const std::string& base, const std::string& path)
{
    return base + path;
}

std::string cookiePathOf(const std::string& base)
{
    return base.empty() ? std::string("/") : base;
}

} // namespace OrbelCollector
