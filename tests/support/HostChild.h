#ifndef ORBELREPORT_TESTS_HOSTCHILD_H
#define ORBELREPORT_TESTS_HOSTCHILD_H

#include <QtCore/QByteArray>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

/**
 * The host_child helper (see host_child.cpp for its commands) running as a child process; a
 * child still running when this goes away is killed.
 */
class HostChild
{
public:
    /** Starts host_child with @p arguments, for example {"replay", url, spoolDir}. */
    explicit HostChild(const QStringList& arguments);
    ~HostChild();

    HostChild(const HostChild&) = delete;
    HostChild& operator=(const HostChild&) = delete;

    bool started() const { return m_started; }

    /** Waits up to @p ms for the child's first output; false when none came. */
    bool waitForOutput(int ms);

    /** Kills the child at once and waits for it to be gone. */
    void kill();

    /** Waits up to @p ms for the child to exit by itself; true at once when it has gone. */
    bool waitForExit(int ms);

    QByteArray readStandardOutput();
    QByteArray readStandardError();

private:
    QProcess m_process;
    bool m_started = false;
};

#endif
