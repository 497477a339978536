/*
 * Runs a helper program through QProcess's blocking calls, so a test needs no event loop. Each
 * constructor waits until the program has started or failed to, and started() tells which.
 */
#include "support/HostChild.h"

#ifndef HOST_CHILD
#error "HOST_CHILD must name the helper executable"
#endif

HostChild::HostChild(const QStringList& arguments)
{
    m_process.start(QStringLiteral(HOST_CHILD), arguments);
    m_started = m_process.waitForStarted();
}

HostChild::HostChild(const QString& launcher, const QStringList& launcherArguments,
                     const QStringList& arguments)
{
    m_process.start(launcher,
                    launcherArguments + QStringList{QStringLiteral(HOST_CHILD)} + arguments);
    m_started = m_process.waitForStarted();
}

HostChild::HostChild(const QString& program, const QStringList& arguments)
{
    m_process.start(program, arguments);
    m_started = m_process.waitForStarted();
}

HostChild::~HostChild()
{
    if (m_process.state() != QProcess::NotRunning)
        kill();
}

bool HostChild::waitForOutput(int ms)
{
    return m_process.waitForReadyRead(ms);
}

void HostChild::write(const QByteArray& bytes)
{
    m_process.write(bytes);
    // With no event loop running, the bytes would stay in QProcess's buffer until some blocking
    // call pushed them to the pipe.
    m_process.waitForBytesWritten();
}

void HostChild::kill()
{
    m_process.kill();
    m_process.waitForFinished();
}

bool HostChild::waitForExit(int ms)
{
    // The state is checked first because waitForFinished() returns false for a process that has
    // already finished.
    return m_process.state() == QProcess::NotRunning || m_process.waitForFinished(ms);
}

bool HostChild::exitedCleanly() const
{
    // The exit code means something only after a normal exit, so the status is checked before it.
    return m_process.state() == QProcess::NotRunning
           && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

QByteArray HostChild::readStandardOutput()
{
    return m_process.readAllStandardOutput();
}

QByteArray HostChild::readStandardError()
{
    return m_process.readAllStandardError();
}
