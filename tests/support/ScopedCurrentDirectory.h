#ifndef ORBELREPORT_TESTS_SCOPEDCURRENTDIRECTORY_H
#define ORBELREPORT_TESTS_SCOPEDCURRENTDIRECTORY_H

#include <QtCore/QDir>
#include <QtCore/QString>

/**
 * Makes @p path the process's working directory while it lives, then goes back to the one
 * before, so that a failed expectation cannot leave the next test in the wrong place.
 */
class ScopedCurrentDirectory
{
public:
    explicit ScopedCurrentDirectory(const QString& path)
        : m_previous(QDir::currentPath())
        , m_entered(QDir::setCurrent(path))
    {
    }
    ~ScopedCurrentDirectory() { QDir::setCurrent(m_previous); }

    ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
    ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

    /** False when @p path could not be entered. */
    bool entered() const { return m_entered; }

private:
    const QString m_previous;
    const bool m_entered;
};

#endif
