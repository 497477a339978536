#ifndef ORBELREPORT_BENCH_NETWORKSUPPORT_H
#define ORBELREPORT_BENCH_NETWORKSUPPORT_H

#include <QtCore/QString>

#include <string>

/** Where the network benchmark posts, given on its command line. */
struct NetworkTarget
{
    std::string url;      // the report URL
    std::string caFile;   // the test CA for an https URL, else empty
    std::string statsUrl; // the plain server's tally (see network_server.cpp), else empty
};

/** The target set by setNetworkTarget. */
const NetworkTarget& networkTarget();
void setNetworkTarget(const NetworkTarget& target);

/** The body of report @p index: a form of exactly @p bytes bytes, the same for every client. */
std::string reportBody(int index, int bytes);

/** Writes reports 0 to @p count - 1 into @p dir, named as the library names its spool files. */
void writeReportSpool(const QString& dir, int count, int bytes);

/** The number of "*.report" files in @p dir. */
int countReportFiles(const QString& dir);

/**
 * TCP connections this network namespace has opened so far (ActiveOpens in /proc/net/snmp),
 * or -1. The client runs alone in its namespace, so the difference over a run is the
 * connections that run opened, whichever client or server it was.
 */
long tcpActiveOpens();

/** The plain server's tally since its last call; each field -1 where no tally was had. */
struct ServerTally
{
    long connections = -1;
    long resumed = -1;
    long requests = -1;
};
ServerTally takeServerTally();

#endif
