#ifndef ORBELREPORT_TESTS_TESTSUPPORT_H
#define ORBELREPORT_TESTS_TESTSUPPORT_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <mutex>
#include <string>
#include <vector>

/**
 * Collects every message logged while it lives, as "[tag] level message".
 */
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();

    std::vector<std::string> lines() const;
    int count(const std::string& line) const;
    /** Forgets the lines captured so far. */
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

/** Blocks until every job of the global pool has finished. */
void waitForDelivery();

/** The plain files directly in @p dir, sorted by name. */
QStringList spoolFiles(const QString& dir);

/**
 * Every file anywhere below @p dir, hidden ones and those in hidden folders included, as paths
 * relative to it, sorted: what a spool holds whatever its layout.
 */
QStringList filesBelow(const QString& dir);

/** The whole content of @p path, or an empty array when it cannot be read. */
QByteArray fileBytes(const QString& path);

/** Writes @p bytes to @p path, replacing it. */
void writeFile(const QString& path, const QByteArray& bytes);

/** Sets the modification time of @p path to @p secondsAgo seconds before now. */
bool setModifiedSecondsAgo(const QString& path, qint64 secondsAgo);

/** The process's peak resident memory in kB (VmHWM), or -1 where it cannot be read. */
long peakResidentKilobytes();

#endif
