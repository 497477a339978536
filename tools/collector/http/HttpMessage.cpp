#include "http/HttpMessage.h"

#include <algorithm>
#include <cctype>

namespace OrbelCollector {

bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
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
    m_fields.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::set(const std::string& name, std::string value)
{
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
        if (c == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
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
        if (end > start) {
            const std::string item = query.substr(start, end - start);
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

namespace {

void appendFieldText(std::string* head, const std::string& text)
{
    for (const char c : text)
        if (c != '\r' && c != '\n')
            head->push_back(c);
}

// The server writes these itself from what it sends.
bool isFramingField(const std::string& name)
{
    return equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Connection")
           || equalsIgnoringCase(name, "Transfer-Encoding");
}

} // namespace

std::string responseHead(const HttpResponse& response, bool closing, bool chunked)
{
    // Built by appending into one buffer sized for the usual head, as every answer makes one.
    constexpr size_t kUsualHeadBytes = 128;
    std::string head;
    head.reserve(kUsualHeadBytes);
    head += "HTTP/1.1 ";
    head += std::to_string(response.status);
    head += ' ';
    head += reasonPhrase(response.status);
    head += "\r\n";
    for (const auto& field : response.headers.fields()) {
        if (isFramingField(field.first))
            continue;
        appendFieldText(&head, field.first);
        head += ": ";
        appendFieldText(&head, field.second);
        head += "\r\n";
    }
    const bool bodyless = (response.status >= 100 && response.status < 200)
                          || response.status == 204 || response.status == 304;
    if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (!bodyless && !response.stream) {
        head += "Content-Length: ";
        head += std::to_string(response.body.size());
        head += "\r\n";
    }
    if (closing)
        head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

const char* reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 417:
        return "Expectation Failed";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Unknown";
    }
}

} // namespace OrbelCollector
