#include "http/HttpMessage.h"

#include <algorithm>
#include <cctype>

namespace OrbelCollector {

bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    // The sizes must match first: std::equal reads b for as long as a lasts and would run past the
    // end of a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values other than EOF, and a plain char holding
               // a byte above 0x7F can be negative, hence the casts.
               return std::tolower(static_cast<unsigned char>(x))
                      == std::tolower(static_cast<unsigned char>(y));
           });
}

bool isChunkedAlone(const std::string& transferEncoding)
{
    const size_t first = transferEncoding.find_first_not_of(" \t");
    const size_t last = transferEncoding.find_last_not_of(" \t");
    return first != std::string::npos
           && equalsIgnoringCase(transferEncoding.substr(first, last - first + 1), "chunked");
}

std::string HttpHeaders::value(const std::string& name) const
{
    for (const auto& field : m_fields)
        if (equalsIgnoringCase(field.first, name))
            return field.second;
    return std::string();
}

bool HttpHeaders::has(const std::string& name) const
{
    return std::any_of(m_fields.begin(), m_fields.end(), [&name](const auto& field) {
        return equalsIgnoringCase(field.first, name);
    });
}

void HttpHeaders::add(std::string name, std::string value)
{
    // Earlier fields of the same name stay, so a repeated field is several entries and value()
    // still returns the oldest.
    m_fields.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::set(const std::string& name, std::string value)
{
    // The kept fields close up in their old order and the new one goes last, so a replaced field
    // loses its place: A:1, B:2, a:5 after set("A", "3") is B:2, A:3.
    m_fields.erase(std::remove_if(m_fields.begin(), m_fields.end(),
                                  [&name](const auto& field) {
                                      return equalsIgnoringCase(field.first, name);
                                  }),
                   m_fields.end());
    m_fields.emplace_back(name, std::move(value));
}

std::string HttpRequest::param(const std::string& name) const
{
    for (const auto& item : query)
        if (item.first == name)
            return item.second;
    // An item with no value gives an empty string as well; hasParam() tells the two apart.
    return std::string();
}

bool HttpRequest::hasParam(const std::string& name) const
{
    return std::any_of(query.begin(), query.end(),
                       [&name](const auto& item) { return item.first == name; });
}

HttpResponse plainResponse(int status, const std::string& text)
{
    HttpResponse response;
    response.status = status;
    response.setContent(text, "text/plain");
    return response;
}

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string percentDecode(const std::string& text, bool plusIsSpace)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie inside the text: for "%41" 2 < 3 holds, while for "%4" 2 < 2 fails
        // and the percent sign is copied as it stands, as it is before a non-hex digit.
        if (c == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // "%41" gives 4 * 16 + 1 = 65, the letter A. The result is a raw byte, not checked
                // as part of any character encoding.
                decoded.push_back(static_cast<char>(high * 16 + low));
                // With the loop's own step this passes the whole escape. Decoded bytes are not
                // looked at again, so "%2541" becomes "%41" and not "A".
                i += 2;
                continue;
            }
        }
        // The test is on the undecoded character, so "%2B" still yields a real plus sign when
        // plusIsSpace is set.
        decoded.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
    return decoded;
}

std::vector<std::pair<std::string, std::string>> decodeQuery(const std::string& query)
{
    std::vector<std::pair<std::string, std::string>> items;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        // Empty pieces are skipped, so "a=1&&b=2" gives two items and an empty query none.
        if (end > start) {
            const std::string item = query.substr(start, end - start);
            // Only the first '=' divides: "a=b=c" is the name "a" with the value "b=c". Decoding
            // comes after both splits, so an escaped '&' or '=' stays part of its name or value.
            const size_t equals = item.find('=');
            if (equals == std::string::npos)
                items.emplace_back(percentDecode(item, true), std::string());
            else
                items.emplace_back(percentDecode(item.substr(0, equals), true),
                                   percentDecode(item.substr(equals + 1), true));
        }
        start = end + 1;
    }
    return items;
}

} // namespace OrbelCollector
