/*
 * Supplies the network drain benchmark with its target, its report bodies and spool files, and the
 * counts by which a run is judged. The target is one process-wide value without a lock, so it has
 * to be set before the benchmarks and their threads read it. Connections are counted from two
 * sides: the kernel's counter on the client and, where a stats URL is given, the tally fetched
 * from the server. A count that cannot be had is -1, which keeps it apart from a true zero.
 */
#include "NetworkSupport.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QUuid>

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

NetworkTarget g_target;

// libcurl may deliver the reply in several pieces, none of them null-terminated, so each is
// appended by length. Returning any other number than it was given would make libcurl abort the
// transfer.
size_t appendReply(char* data, size_t size, size_t count, void* reply)
{
    static_cast<std::string*>(reply)->append(data, size * count);
    return size * count;
}

// atol stops at the first character that is not a digit, so "connections=10 resumed=3" gives 3 for
// the key "resumed".
long fieldOf(const std::string& tally, const std::string& key)
{
    const std::string prefix = key + "=";
    const size_t at = tally.find(prefix);
    return at == std::string::npos ? -1 : std::atol(tally.c_str() + at + prefix.size());
}

} // namespace

const NetworkTarget& networkTarget()
{
    return g_target;
}

void setNetworkTarget(const NetworkTarget& target)
{
    g_target = target;
}

std::string reportBody(int index, int bytes)
{
    std::string body = "type=netbench&n=" + std::to_string(index) + "&pad=";
    // Body 7 starts with 22 bytes, so 1024 bytes need 1002 of padding. The max keeps a size below
    // the prefix from turning into a huge unsigned count; such a body is just the prefix.
    body.append(static_cast<size_t>(std::max(0, bytes - static_cast<int>(body.size()))), 'x');
    return body;
}

void writeReportSpool(const QString& dir, int count, int bytes)
{
    QDir().mkpath(dir);
    for (int i = 0; i < count; ++i) {
        QFile file(dir + QLatin1Char('/') + QUuid::createUuid().toString()
                   + QStringLiteral(".report"));
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray::fromStdString(reportBody(i, bytes)));
    }
}

// The library's drain takes its delivered count from this: 20 files left of 500 reads as 480
// delivered.
int countReportFiles(const QString& dir)
{
    return static_cast<int>(QDir(dir).entryList({QStringLiteral("*.report")}, QDir::Files).size());
}

long tcpActiveOpens()
{
    // Two "Tcp:" lines: the field names, then their values.
    std::ifstream snmp("/proc/net/snmp");
    std::string line;
    std::vector<std::string> names;
    while (std::getline(snmp, line)) {
        if (line.compare(0, 4, "Tcp:") != 0)
            continue;
        std::istringstream fields(line.substr(4));
        std::vector<std::string> words;
        for (std::string word; fields >> word;)
            words.push_back(word);
        // The first matching line supplies the names, and the next one is read against them by
        // position, so the column of ActiveOpens need not be fixed.
        if (names.empty()) {
            names = words;
            continue;
        }
        for (size_t i = 0; i < names.size() && i < words.size(); ++i) {
            if (names[i] == "ActiveOpens")
                return std::atol(words[i].c_str());
        }
    }
    return -1;
}

ServerTally takeServerTally()
{
    ServerTally tally;
    if (g_target.statsUrl.empty())
        return tally;
    std::string reply;
    CURL* curl = curl_easy_init();
    if (!curl)
        return tally;
    curl_easy_setopt(curl, CURLOPT_URL, g_target.statsUrl.c_str());
    // Keeps libcurl from using signals for its timeouts, which matters in a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &appendReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    if (!g_target.caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, g_target.caFile.c_str());
    // Stays 0 when the transfer fails, so the one test for 200 below covers both a failed request
    // and an error answer.
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (status != 200)
        return tally;
    tally.connections = fieldOf(reply, "connections");
    tally.resumed = fieldOf(reply, "resumed");
    tally.requests = fieldOf(reply, "requests");
    return tally;
}
