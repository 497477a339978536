/*
 * Supplies the dashboard's sign-in token, read from a file's first line or drawn from the system's
 * random source, and builds the address that carries it to /login.
 */
#include "dashboard/DashboardToken.h"

#include <QtCore/QByteArray>
#include <QtCore/QRandomGenerator>

#include <fstream>

namespace OrbelCollector {

bool readDashboardToken(const std::string& path, std::string* token, std::string* error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = "cannot read the dashboard token file " + path;
        return false;
    }
    std::string line;
    std::getline(file, line);
    // The file is opened in binary mode, so a CRLF line end leaves its \r on the line for this set
    // to strip.
    const char* const blanks = " \t\r";
    const size_t first = line.find_first_not_of(blanks);
    if (first == std::string::npos) {
        *error = "the dashboard token file " + path + " has an empty first line";
        return false;
    }
    *token = line.substr(first, line.find_last_not_of(blanks) - first + 1);
    return true;
}

std::string drawDashboardToken()
{
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex().toStdString();
}

std::string dashboardSignInUrl(bool tls, const std::string& host, int port,
                               const std::string& token)
{
    std::string shown = host;
    if (shown.empty() || shown == "0.0.0.0")
        shown = "127.0.0.1";
    else if (shown == "::")
        shown = "::1";
    // An IPv6 address holds colons itself, so brackets must keep it apart from the port: "::"
    // becomes "::1" and is written "[::1]:8080".
    if (shown.find(':') != std::string::npos)
        shown = "[" + shown + "]";
    // Hex digits need no escaping in a query.
    return std::string(tls ? "https://" : "http://") + shown + ":" + std::to_string(port)
           + "/login?token=" + token;
}

} // namespace OrbelCollector
