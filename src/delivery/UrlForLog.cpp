#include "delivery/UrlForLog.h"

#include <curl/curl.h>

#include <memory>
#include <utility>

namespace OrbelDelivery {
namespace {

struct UrlCleanup
{
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct PartCleanup
{
    void operator()(char* part) const { curl_free(part); }
};

using CurlPart = std::unique_ptr<char, PartCleanup>;

// The flags libcurl itself parses CURLOPT_URL with, so that the password found here is the one
// a transfer would send, whether the URL names its scheme or libcurl guesses it.
constexpr unsigned int kTransferParseFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;

QString replacePassword(const QString& url, int passwordStart, int passwordEnd)
{
    QString redacted = url;
    redacted.replace(passwordStart, passwordEnd - passwordStart, QStringLiteral("***"));
    return redacted;
}

// For a URL libcurl refuses: nothing is sent to it, but the text may still hold a secret.
QString redactByHand(const QString& url)
{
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
    return replacePassword(url, passwordStart + 1, userInfoEnd);
}

// The password libcurl would send for @p url, as written in it and as decoded; empty when none.
std::pair<QString, QString> passwordOf(const QString& url)
{
    const std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
    const QByteArray utf8 = url.toUtf8();
    if (!parsed
        || curl_url_set(parsed.get(), CURLUPART_URL, utf8.constData(), kTransferParseFlags)
               != CURLUE_OK)
        return {};
    char* raw = nullptr;
    char* decoded = nullptr;
    const CURLUcode rawFound = curl_url_get(parsed.get(), CURLUPART_PASSWORD, &raw, 0);
    const CurlPart rawPart(raw);
    const CURLUcode decodedFound
        = curl_url_get(parsed.get(), CURLUPART_PASSWORD, &decoded, CURLU_URLDECODE);
    const CurlPart decodedPart(decoded);
    return {rawFound == CURLUE_OK && raw ? QString::fromUtf8(raw) : QString(),
            decodedFound == CURLUE_OK && decoded ? QString::fromUtf8(decoded) : QString()};
}

bool endsAWord(QChar c)
{
    return c.isSpace() || c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('(')
           || c == QLatin1Char(')');
}

} // namespace

QString textForLog(const QString& text, const QString& url)
{
    QString redacted = text;
    const std::pair<QString, QString> password = passwordOf(url);
    for (const QString& secret : {password.first, password.second}) {
        if (!secret.isEmpty())
            redacted.replace(secret, QStringLiteral("***"));
    }
    // Every word holding an '@' is treated as a URL or its authority, scheme or not.
    QString result;
    int wordStart = 0;
    for (int i = 0; i <= redacted.size(); ++i) {
        if (i < redacted.size() && !endsAWord(redacted.at(i)))
            continue;
        const QString word = redacted.mid(wordStart, i - wordStart);
        result += word.contains(QLatin1Char('@')) ? redactByHand(word) : word;
        if (i < redacted.size())
            result += redacted.at(i);
        wordStart = i + 1;
    }
    return result;
}

QString urlForLog(const QString& url)
{
    const std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
    const QByteArray utf8 = url.toUtf8();
    if (!parsed
        || curl_url_set(parsed.get(), CURLUPART_URL, utf8.constData(), kTransferParseFlags)
               != CURLUE_OK)
        return redactByHand(url);
    char* rawUser = nullptr;
    char* rawPassword = nullptr;
    const CURLUcode passwordFound = curl_url_get(parsed.get(), CURLUPART_PASSWORD, &rawPassword, 0);
    const CurlPart password(rawPassword);
    if (passwordFound != CURLUE_OK || !password)
        return url;
    const CURLUcode userFound = curl_url_get(parsed.get(), CURLUPART_USER, &rawUser, 0);
    const CurlPart user(rawUser);
    // Only the printed text is changed, never normalised as QUrl would: the user-info is found
    // again in it as libcurl read it ("user:password@"), the first such text being the one in
    // the authority, which comes before the path, query and fragment.
    const QString userText
        = userFound == CURLUE_OK && user ? QString::fromUtf8(user.get()) : QString();
    const QString passwordText = QString::fromUtf8(password.get());
    const int at = url.indexOf(userText + QLatin1Char(':') + passwordText + QLatin1Char('@'));
    if (at < 0)
        return redactByHand(url);
    const int passwordStart = at + userText.size() + 1;
    return replacePassword(url, passwordStart, passwordStart + passwordText.size());
}

} // namespace OrbelDelivery
