#include "delivery/UrlForLog.h"

namespace OrbelDelivery {

QString urlForLog(const QString& url)
{
    // Parsed by hand rather than through QUrl, which would normalise the rest of the text and
    // so log something other than what is posted to.
    const int schemeEnd = url.indexOf(QLatin1String("://"));
    const int authorityStart = schemeEnd < 0 ? 0 : schemeEnd + 3;
    int authorityEnd = url.size();
    for (const QChar delimiter : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const int at = url.indexOf(delimiter, authorityStart);
        if (at >= 0 && at < authorityEnd)
            authorityEnd = at;
    }
    if (authorityEnd <= authorityStart)
        return url;
    const int userInfoEnd = url.lastIndexOf(QLatin1Char('@'), authorityEnd - 1);
    if (userInfoEnd < authorityStart)
        return url;
    const int passwordStart = url.indexOf(QLatin1Char(':'), authorityStart);
    if (passwordStart < 0 || passwordStart >= userInfoEnd)
        return url;
    QString redacted = url;
    redacted.replace(passwordStart + 1, userInfoEnd - passwordStart - 1, QStringLiteral("***"));
    return redacted;
}

} // namespace OrbelDelivery
