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
    /** Starts host_child with @p arguments, for example {"reports", url, spoolDir, "0", "10"}. */
    explicit HostChild(const QStringList& arguments);

    /**
     * Starts @p launcher with its @p launcherArguments, then the path of host_child and
     * @p arguments: host_child run by another program (in a namespace of its own, say).
     */
    HostChild(const QString& launcher, const QStringList& launcherArguments,
              const QStringList& arguments);

    /** Starts @p program, a helper host other than host_child, with @p arguments. */
    HostChild(const QString& program, const QStringList& arguments);
    ~HostChild();

    HostChild(const HostChild&) = delete;
    HostChild& operator=(const HostChild&) = delete;

    bool started() const { return m_started; }

    /** Waits up to @p ms for the child's first output; false when none came. */
    bool waitForOutput(int ms);

    /** Writes @p bytes to the child's standard input. */
    void write(const QByteArray& bytes);

    /** Kills the child at once and waits for it to be gone. */
    void kill();

    /** Waits up to @p ms for the child to exit by itself; true at once when it has gone. */
    bool waitForExit(int ms);

    /** True once the child has exited by itself with status 0: no crash, no kill. */
    bool exitedCleanly() const;

    QByteArray readStandardOutput();
    QByteArray readStandardError();

private:
    QProcess m_process;
    bool m_started = false;
};

#endif
