#include "ReportBody.h"

#include <array>
#include <utility>
#include <vector>

namespace OrbelDelivery {
namespace {

enum ByteClass : unsigned char { Verbatim = 0, EscapedInValue = 1, EscapedInKey = 2 };

constexpr std::array<unsigned char, 256> makeByteClasses()
{
    std::array<unsigned char, 256> classes{};
    for (int byte = 0; byte < 256; ++byte) {
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')
                                || (byte >= '0' && byte <= '9') || byte == '-' || byte == '.'
                                || byte == '_' || byte == '~';
        // A key keeps brackets, spaces and UTF-8 as they are, so every key the reporter builds
        // stays unchanged on the wire; only what could split or fake an item is escaped.
        const bool breaksKey = byte < 0x20 || byte == 0x7F || byte == '&' || byte == '='
                               || byte == '%' || byte == '+';
        classes[byte] = static_cast<unsigned char>((unreserved ? Verbatim : EscapedInValue)
                                                   | (breaksKey ? EscapedInKey : Verbatim));
    }
    return classes;
}

constexpr std::array<unsigned char, 256> kByteClasses = makeByteClasses();
constexpr char kHexDigits[] = "0123456789ABCDEF";

int escapedSize(const QByteArray& bytes, unsigned char escapeClass)
{
    int size = bytes.size();
    for (const char c : bytes) {
        if (kByteClasses[static_cast<unsigned char>(c)] & escapeClass)
            size += 2;
    }
    return size;
}

// Writes into space already reserved: one pass to size, one to fill, no per-byte append.
char* writeEscaped(char* out, const QByteArray& bytes, unsigned char escapeClass)
{
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (kByteClasses[byte] & escapeClass) {
            *out++ = '%';
            *out++ = kHexDigits[byte >> 4];
            *out++ = kHexDigits[byte & 0x0F];
        } else {
            *out++ = c;
        }
    }
    return out;
}

} // namespace

QByteArray encodeReportBody(const QMap<QString, QString>& info)
{
    std::vector<std::pair<QByteArray, QByteArray>> items;
    items.reserve(static_cast<size_t>(info.size()));
    int size = info.isEmpty() ? 0 : info.size() - 1; // the "&" between items
    for (auto it = info.cbegin(); it != info.cend(); ++it) {
        items.emplace_back(it.key().toUtf8(), it.value().toUtf8());
        size += escapedSize(items.back().first, EscapedInKey) + 1
                + escapedSize(items.back().second, EscapedInValue);
    }
    QByteArray body(size, Qt::Uninitialized);
    char* out = body.data();
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            *out++ = '&';
        out = writeEscaped(out, items[i].first, EscapedInKey);
        *out++ = '=';
        out = writeEscaped(out, items[i].second, EscapedInValue);
    }
    return body;
}

} // namespace OrbelDelivery
