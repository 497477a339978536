/*
 * Checks a form body strictly before Qt's lenient decoder sees it, since the decoder alone would
 * not report what is malformed; the output list is written only once every check has passed.
 */
#include "FormDecoding.h"

#include <QtCore/QUrlQuery>

namespace {

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool hasWellFormedEscapes(const QByteArray& body)
{
    for (int i = 0; i < body.size(); ++i) {
        if (body.at(i) != '%')
            continue;
        // Both digits must lie inside the body: "%4" at its end fails here before at(i + 2) could
        // read past it.
        if (i + 2 >= body.size() || !isHexDigit(body.at(i + 1)) || !isHexDigit(body.at(i + 2)))
            return false;
        i += 2;
    }
    return true;
}

// Invalid sequences decode to U+FFFD, so only valid UTF-8 survives the round trip unchanged.
bool isUtf8(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

} // namespace

bool decodeFormBody(const QByteArray& body, FormItems* items)
{
    if (body.isEmpty() || !isUtf8(body) || !hasWellFormedEscapes(body))
        return false;
    // Splitting comes before decoding, so an escaped %26 stays inside its value. An empty item, as
    // in "a=1&&b=2" or after a trailing "&", has no "=" and is refused.
    for (const QByteArray& item : body.split('&')) {
        if (!item.contains('='))
            return false;
    }
    const QUrlQuery query(QString::fromUtf8(body));
    *items = query.queryItems(QUrl::FullyDecoded);
    return true;
}
