/*
 * Reads access tokens from files, draws a random one, and builds the sign-in address to show. A
 * token read from a file must pass a length check that depends on its alphabet. The readers return
 * false with a message in the error string on failure, and write the token only on success.
 */
#include "dashboard/DashboardToken.h"

#include <QtCore/QByteArray>
#include <QtCore/QRandomGenerator>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace OrbelCollector {

namespace {

// 128 bits from each alphabet: log2(10) = 3.32, log2(16) = 4 and log2(64) = 6 bits a character.
constexpr size_t kMinDecimalDigits = 39;
constexpr size_t kMinHexDigits = 32;
constexpr size_t kMinOtherCharacters = 22;

bool allOf(const std::string& text, int (*isKind)(int))
{
    // The cast matters: the ctype functions are undefined for negative values, which a plain char
    // above 127 can be.
    return std::all_of(text.begin(), text.end(),
                       [isKind](char c) { return isKind(static_cast<unsigned char>(c)) != 0; });
}

} // namespace

bool tokenIsStrong(const std::string& token)
{
    // Decimal goes first because digits are hex digits too: 32 of them would otherwise pass with
    // only about 106 bits. An empty token lands here and fails.
    if (allOf(token, &isdigit))
        return token.size() >= kMinDecimalDigits;
    if (allOf(token, &isxdigit))
        return token.size() >= kMinHexDigits;
    return token.size() >= kMinOtherCharacters;
}

bool readTokenFile(const std::string& path, const std::string& what, std::string* token,
                   std::string* error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = "cannot read the " + what + " file " + path;
        return false;
    }
    std::string line;
    std::getline(file, line);
    const char* const blanks = " \t\r";
    // The file is read as binary, so a CRLF ending leaves a \r to trim; blanks inside the token
    // stay.
    const size_t first = line.find_first_not_of(blanks);
    if (first == std::string::npos) {
        *error = "the " + what + " file " + path + " has an empty first line";
        return false;
    }
    const std::string read = line.substr(first, line.find_last_not_of(blanks) - first + 1);
    if (!tokenIsStrong(read)) {
        *error = "the " + what + " file " + path
                 + " holds a token too short to resist guessing: it needs 128 bits, such as 32 "
                   "hex digits or 22 characters of base64 (openssl rand -hex 32 makes one)";
        return false;
    }
    *token = read;
    return true;
}

bool readDashboardToken(const std::string& path, std::string* token, std::string* error)
{
    return readTokenFile(path, "dashboard token", token, error);
}

std::string drawDashboardToken()
{
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    // 8 words of 4 bytes give 64 hex digits.
    return QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex().toStdString();
}

std::string dashboardSignInAddress(bool tls, const std::string& host, int port)
{
    std::string shown = host;
    if (shown.empty() || shown == "0.0.0.0")
        shown = "127.0.0.1";
    else if (shown == "::")
        shown = "::1";
    // The brackets keep an IPv6 address's colons apart from the port's: "::" with port 8080 gives
    // [::1]:8080.
    if (shown.find(':') != std::string::npos)
        shown = "[" + shown + "]";
    return std::string(tls ? "https://" : "http://") + shown + ":" + std::to_string(port)
           + "/login";
}

} // namespace OrbelCollector
