/*
 * Runs a host process to its quit and works out where each report it was given ended up.
 * runHostQuit launches the child and finishHostQuit gathers its exit, output and timing.
 * Afterwards reportFates compares the ids in the bodies a server received with the ids in the
 * spool's files, and replaySpool starts another host on the same spool to see what it still
 * delivers. Ids are kept in sets, so a report posted twice shows only in Replay's request count.
 */
#include "support/HostQuit.h"

#include "support/HostChild.h"
#include "support/TestSupport.h"

#include <QtCore/QDir>
#include <QtCore/QRegularExpression>

#include <chrono>
#include <thread>

HostQuit runHostQuit(const char* how, const QString& url, const QString& spool, int firstId,
                     int count)
{
    HostChild host({QStringLiteral("quit"), QString::fromLatin1(how), url, spool,
                    QString::number(firstId), QString::number(count)});
    return finishHostQuit(host);
}

ScriptedAnswer firstAtOnceOthersAfterRelease(const std::atomic<bool>& released, int index)
{
    ScriptedAnswer answer;
    if (index == 0)
        return answer;
    // Bounded, so that a test that fails before it releases them still ends.
    for (int waited = 0; !released.load() && waited < 60000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Runs from the release, since the server sleeps for delayMs only after this script has
    // returned.
    answer.delayMs = 500;
    return answer;
}

HostQuit finishHostQuit(HostChild& host)
{
    HostQuit outcome;
    // A host that failed to start or outlived the minute leaves the defaults: not clean, quitMs
    // -1, no log or output.
    if (!host.started() || !host.waitForExit(60000))
        return outcome;
    const auto exitedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    outcome.exitedCleanly = host.exitedCleanly();
    outcome.log = host.readStandardError();
    outcome.output = host.readStandardOutput();
    const QByteArray& output = outcome.output;
    const int at = output.indexOf("quitting ");
    if (at >= 0) {
        const int end = output.indexOf('\n', at);
        // The 9 skips "quitting ", so "quitting 5000" with an exit at 5320 gives 320. The host has
        // to print milliseconds of the same steady clock.
        outcome.quitMs = exitedAt - output.mid(at + 9, end - at - 9).toLongLong();
    }
    return outcome;
}

// Sets the flag but does not clear it, which lets reportFates pass one flag through two calls; the
// caller initialises it.
std::set<int> reportIds(const std::set<QByteArray>& bodies, bool* corrupt)
{
    static const QRegularExpression wellFormed(QStringLiteral("^id=(\\d+)&pad=x{200}$"));
    std::set<int> ids;
    for (const QByteArray& body : bodies) {
        const QRegularExpressionMatch match = wellFormed.match(QString::fromLatin1(body));
        if (match.hasMatch())
            ids.insert(match.captured(1).toInt());
        else
            *corrupt = true;
    }
    return ids;
}

std::set<QByteArray> spooledBodies(const QString& spool)
{
    std::set<QByteArray> bodies;
    for (const QString& name : QDir(spool).entryList({QStringLiteral("*.report")}, QDir::Files))
        bodies.insert(fileBytes(QDir(spool).filePath(name)));
    return bodies;
}

std::set<QByteArray> receivedBodies(const LoopbackServer& server)
{
    std::set<QByteArray> bodies;
    for (const std::string& body : server.bodies())
        bodies.insert(QByteArray::fromStdString(body));
    return bodies;
}

std::set<int> ReportFates::lost(int count, int firstId) const
{
    std::set<int> ids;
    // With firstId 5 and count 3 this tries 5, 6 and 7.
    for (int id = firstId; id < firstId + count; ++id) {
        if (answered.count(id) == 0 && kept.count(id) == 0)
            ids.insert(id);
    }
    return ids;
}

std::set<int> ReportFates::answeredAndKept() const
{
    std::set<int> ids;
    for (const int id : answered) {
        if (kept.count(id) != 0)
            ids.insert(id);
    }
    return ids;
}

ReportFates reportFates(const std::set<QByteArray>& receivedBodies, const QString& spool)
{
    ReportFates fates;
    fates.answered = reportIds(receivedBodies, &fates.corrupt);
    fates.kept = reportIds(spooledBodies(spool), &fates.corrupt);
    return fates;
}

ReportFates reportFates(const LoopbackServer& server, const QString& spool)
{
    return reportFates(receivedBodies(server), spool);
}

Replay replaySpool(const QString& spool)
{
    Replay replay;
    // Declared before the host and so destroyed after it: a host still running is killed while its
    // server exists.
    LoopbackServer next;
    HostChild host(
        {QStringLiteral("reports"), next.url(), spool, QStringLiteral("0"), QStringLiteral("0")});
    // A minute, as every host of these tests is given, however loaded the machine.
    replay.finished = host.waitForExit(60000);
    replay.received = reportIds(receivedBodies(next), &replay.corrupt);
    replay.requests = next.requestCount();
    replay.spoolEmpty = spoolFiles(spool).isEmpty();
    return replay;
}
