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

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

/** Blocks until every job of the global pool has finished. */
void waitForDelivery();

/** The plain files directly in @p dir, sorted by name. */
QStringList spoolFiles(const QString& dir);

/** The whole content of @p path, or an empty array when it cannot be read. */
QByteArray fileBytes(const QString& path);

/** Writes @p bytes to @p path, replacing it. */
void writeFile(const QString& path, const QByteArray& bytes);

#endif
