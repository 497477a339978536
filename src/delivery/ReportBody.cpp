#include "delivery/ReportBody.h"

#include <array>
#include <climits>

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
        // Keys go out as built; only the bytes that could split or fake an item are escaped.
        const bool breaksKey = byte < 0x20 || byte == 0x7F || byte == '&' || byte == '='
                               || byte == '%' || byte == '+';
        classes[byte] = static_cast<unsigned char>((unreserved ? Verbatim : EscapedInValue)
                                                   | (breaksKey ? EscapedInKey : Verbatim));
    }
    return classes;
}

constexpr std::array<unsigned char, 256> kByteClasses = makeByteClasses();
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Room for @p bytes more input bytes, each escaped, plus the separator that follows them.
char* reserveEscaped(QByteArray& body, char* out, int bytes)
{
    const int used = static_cast<int>(out - body.constData());
    const int needed = used + 3 * bytes + 1;
    if (needed <= body.size())
        return out;
    const qint64 doubled = qMin(2 * qint64(body.size()), qint64(INT_MAX));
    body.resize(static_cast<int>(qMax(qint64(needed), doubled)));
    return body.data() + used;
}

char* writeEscapedByte(char* out, unsigned char byte, unsigned char escapeClass)
{
    if (kByteClasses[byte] & escapeClass) {
        *out++ = '%';
        *out++ = kHexDigits[byte >> 4];
        *out++ = kHexDigits[byte & 0x0F];
    } else {
        *out++ = static_cast<char>(byte);
    }
    return out;
}

// Report texts are nearly always ASCII, whose UTF-8 is the UTF-16 code unit itself: those are
// escaped straight from the string. Anything else goes through Qt's own conversion, so the
// bytes stay exactly toUtf8()'s, lone surrogates included.
char* writeEscaped(QByteArray& body, char* out, const QString& text, unsigned char escapeClass)
{
    out = reserveEscaped(body, out, text.size());
    char* const start = out;
    for (const QChar c : text) {
        const auto unit = c.unicode();
        if (unit >= 0x80) {
            const QByteArray utf8 = text.toUtf8();
            out = reserveEscaped(body, start, utf8.size());
            for (const char byte : utf8)
                out = writeEscapedByte(out, static_cast<unsigned char>(byte), escapeClass);
            return out;
        }
        out = writeEscapedByte(out, static_cast<unsigned char>(unit), escapeClass);
    }
    return out;
}

} // namespace

QByteArray encodeReportBody(const QMap<QString, QString>& info)
{
    // Sized for ASCII at its most escaped: one allocation for nearly every report.
    int estimate = 0;
    for (auto it = info.cbegin(); it != info.cend(); ++it)
        estimate += 3 * (it.key().size() + it.value().size()) + 2;
    QByteArray body(estimate, Qt::Uninitialized);
    char* out = body.data();
    for (auto it = info.cbegin(); it != info.cend(); ++it) {
        if (it != info.cbegin())
            *out++ = '&';
        out = writeEscaped(body, out, it.key(), EscapedInKey);
        *out++ = '=';
        out = writeEscaped(body, out, it.value(), EscapedInValue);
    }
    body.resize(static_cast<int>(out - body.constData()));
    return body;
}

} // namespace OrbelDelivery
