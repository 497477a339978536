#include "ReportBody.h"

#include <array>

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

void appendEscaped(QByteArray& out, const QByteArray& bytes, unsigned char escapeClass)
{
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (kByteClasses[byte] & escapeClass) {
            out.append('%');
            out.append(kHexDigits[byte >> 4]);
            out.append(kHexDigits[byte & 0x0F]);
        } else {
            out.append(c);
        }
    }
}

} // namespace

QByteArray encodeReportBody(const QMap<QString, QString>& info)
{
    QByteArray body;
    for (auto it = info.cbegin(); it != info.cend(); ++it) {
        const QByteArray key = it.key().toUtf8();
        const QByteArray value = it.value().toUtf8();
        if (it != info.cbegin())
            body.append('&');
        appendEscaped(body, key, EscapedInKey);
        body.append('=');
        appendEscaped(body, value, EscapedInValue);
    }
    return body;
}

} // namespace OrbelDelivery
