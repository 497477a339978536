/*
 * Runs the collector program as a child process and learns its port from the line it prints once
 * it listens. The constructor blocks until that line comes, so the URL is usable as soon as the
 * object exists. It consumes stdout up to and including that line, and stop() returns only what
 * follows.
 */
#include "support/CollectorProcess.h"

#include <QtCore/QRegularExpression>

#include <signal.h>

CollectorProcess::CollectorProcess(const QStringList& arguments)
{
    m_process.start(QStringLiteral(ORBEL_COLLECTOR), arguments);
    if (!m_process.waitForStarted())
        return;
    const QRegularExpression listening(QStringLiteral(" listening on 127\\.0\\.0\\.1:(\\d+)$"));
    // A warning may come first (a database server not reachable yet); a collector that fails
    // to start ends its output.
    for (;;) {
        while (!m_process.canReadLine()) {
            // The ten seconds start anew with each wait; giving up leaves the port at 0.
            if (!m_process.waitForReadyRead(10000))
                return;
        }
        const QByteArray line = m_process.readLine();
        const QRegularExpressionMatch match = listening.match(QString::fromUtf8(line).trimmed());
        if (match.hasMatch()) {
            m_port = match.captured(1).toInt();
            return;
        }
        m_before += line;
    }
}

CollectorProcess::~CollectorProcess()
{
    stop();
}

QString CollectorProcess::url() const
{
    return QStringLiteral("http://127.0.0.1:%1/report").arg(m_port);
}

QByteArray CollectorProcess::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished();
    }
    return m_process.readAll();
}

void CollectorProcess::signal(int signalNumber)
{
    // Without a child processId() is 0, and ::kill() with 0 would signal the test's own process
    // group.
    if (m_process.state() == QProcess::Running)
        ::kill(static_cast<pid_t>(m_process.processId()), signalNumber);
}

void CollectorProcess::kill()
{
    m_process.kill();
    m_process.waitForFinished();
}

int CollectorProcess::exitCode() const
{
    if (m_process.state() != QProcess::NotRunning || m_process.exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process.exitCode();
}
