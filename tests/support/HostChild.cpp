#include "support/HostChild.h"

#ifndef HOST_CHILD
#error "HOST_CHILD must name the helper executable"
#endif

HostChild::HostChild(const QStringList& arguments)
{
    m_process.start(QStringLiteral(HOST_CHILD), arguments);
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

void HostChild::kill()
{
    m_process.kill();
    m_process.waitForFinished();
}

bool HostChild::waitForExit(int ms)
{
    return m_process.state() == QProcess::NotRunning || m_process.waitForFinished(ms);
}

QByteArray HostChild::readStandardOutput()
{
    return m_process.readAllStandardOutput();
}

QByteArray HostChild::readStandardError()
{
    return m_process.readAllStandardError();
}
