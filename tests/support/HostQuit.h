#ifndef ORBELREPORT_TESTS_HOSTQUIT_H
#define ORBELREPORT_TESTS_HOSTQUIT_H

#include "support/LoopbackServer.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <atomic>
#include <set>

class HostChild;

/**
 * A server script for a quit with transfers under way: the first report is answered at once,
 * which lets ten transfers go; each later one is held until @p released (set as the host is
 * told to quit) and then answered after half a second, well within the grace. However slowly a
 * loaded machine starts the ten, none is answered before the quit, so no eleventh begins.
 */
ScriptedAnswer firstAtOnceOthersAfterRelease(const std::atomic<bool>& released, int index);

/** What one host_child "quit" run left behind. */
struct HostQuit
{
    /** Exited by itself with status 0, within the time allowed. */
    bool exitedCleanly = false;
    /** From the host's "quitting" to its exit; -1 when it never got there. */
    long long quitMs = -1;
    /** Everything the host logged (its standard error). */
    QByteArray log;
    /** Everything the host printed (its standard output). */
    QByteArray output;
};

/** Waits up to a minute for @p host, a "host_child quit" run, to be gone. */
HostQuit finishHostQuit(HostChild& host);

/**
 * Runs "host_child quit @p how" with reports id=@p firstId... to @p url, spooling in @p spool,
 * and waits up to a minute for it to be gone.
 */
HostQuit runHostQuit(const char* how, const QString& url, const QString& spool, int firstId,
                     int count);

/**
 * The ids of the reports "id=<n>&pad=..." among @p bodies; a body of any other form is a
 * corrupt report and makes @p corrupt true.
 */
std::set<int> reportIds(const std::set<QByteArray>& bodies, bool* corrupt);

/** The bytes of every report file in @p spool. */
std::set<QByteArray> spooledBodies(const QString& spool);

/** Every body @p server received. */
std::set<QByteArray> receivedBodies(const LoopbackServer& server);

/** Where the reports of one run ended: answered by its server, or kept in its spool. */
struct ReportFates
{
    std::set<int> answered;
    std::set<int> kept;
    /** A received or spooled body was not of the reports' form. */
    bool corrupt = false;

    /** The ids @p firstId to @p firstId + @p count - 1 neither answered nor kept: lost. */
    std::set<int> lost(int count, int firstId = 0) const;
    /** The ids both answered and kept: posted, yet left for the next start as well. */
    std::set<int> answeredAndKept() const;
};

/** Which of the reports "id=<n>&pad=..." are among @p receivedBodies and which @p spool keeps. */
ReportFates reportFates(const std::set<QByteArray>& receivedBodies, const QString& spool);

/** What @p server received and @p spool keeps. */
ReportFates reportFates(const LoopbackServer& server, const QString& spool);

/** What the next start of a host made of what a spool kept. */
struct Replay
{
    /** The host posted what it found and exited. */
    bool finished = false;
    /** The ids a fresh server received from it. */
    std::set<int> received;
    int requests = 0;
    bool corrupt = false;
    /** Nothing was left in the spool after it. */
    bool spoolEmpty = false;
};

/** Starts a host on @p spool that replays what it keeps to a fresh server, and waits for it. */
Replay replaySpool(const QString& spool);

#endif
