#ifndef ORBELREPORT_TESTS_COLLECTORPROCESS_H
#define ORBELREPORT_TESTS_COLLECTORPROCESS_H

#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>

/**
 * The report collector running as a child process; it is stopped when this goes away.
 */
class CollectorProcess
{
public:
    explicit CollectorProcess(const QStringList& arguments);
    ~CollectorProcess();

    /** The port it listens on, or 0 when it did not start. */
    int port() const { return m_port; }
    QString url() const;

    /** Stops it with SIGTERM and returns everything it printed on stdout. */
    QByteArray stop();

    /** The lines it printed before the listener's (a database not reachable yet, say). */
    QByteArray linesBeforeListening() const { return m_before; }

    /** What it has printed on stderr so far. */
    QByteArray standardError() { return m_process.readAllStandardError(); }

    /** Sends it @p signalNumber (SIGHUP: reload its certificate and token). */
    void signal(int signalNumber);

    /** Kills it at once with SIGKILL, as a crash or a power cut would end it. */
    void kill();

    /** Its process id while it runs, to read what /proc says of it. */
    qint64 pid() const { return m_process.processId(); }

    /** Its exit code once stopped; -1 when it did not exit by itself (killed, crashed). */
    int exitCode() const;

private:
    QProcess m_process;
    int m_port = 0;
    QByteArray m_before;
};

#endif
