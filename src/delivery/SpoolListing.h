#ifndef ORBELREPORT_SPOOLLISTING_H
#define ORBELREPORT_SPOOLLISTING_H

#include "delivery/SpoolFiles.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>
#include <vector>

namespace OrbelDelivery {

/**
 * How much a spool may hold. Past either bound the oldest reports are removed when the spool is
 * listed for a replay. A file counts for what it takes on disk where the system says so (its
 * allocated blocks), else for its size, rounded up to kSpoolBlockBytes either way: a 40-byte
 * report still takes a 4 KiB block.
 */
struct SpoolLimits
{
    static constexpr int kDefaultMaxFiles = 10000;
    static constexpr qint64 kDefaultMaxBytes = 64LL * 1024 * 1024;

    int maxFiles = kDefaultMaxFiles;
    qint64 maxBytes = kDefaultMaxBytes;
};

constexpr qint64 kSpoolBlockBytes = 4096;

/** One listed report, its path in every form a pool thread needs. */
struct ListedReport
{
    QString name;
    QString path;
    // The path in the locale's 8-bit encoding, for the log line.
    QByteArray localPath;
    // The path as the file calls take it.
    QByteArray nativePath;
    // What it takes on disk, in kSpoolBlockBytes.
    quint32 blocks = 0;
};

/**
 * A replay's view of the spool, made once on the host's thread and then taken newest first on
 * pool threads. It holds about 32 bytes per report: names this library gives ("{uuid}.report")
 * are kept as their 16 bytes, and paths are made from them without the locale's codec, which
 * the end of the process destroys while pool threads may still run. Move-only.
 */
class SpoolListing
{
public:
    SpoolListing() = default;
    SpoolListing(SpoolListing&&) noexcept = default;
    SpoolListing& operator=(SpoolListing&&) noexcept = default;
    SpoolListing(const SpoolListing&) = delete;
    SpoolListing& operator=(const SpoolListing&) = delete;

    bool isEmpty() const { return m_entries.empty(); }
    int size() const { return static_cast<int>(m_entries.size()); }
    const QString& directory() const { return m_directory; }

    /** Calls @p visit with the name and the blocks of every report, oldest first. */
    template <typename Visit> void forEachOldestFirst(Visit visit) const
    {
        for (const Entry& entry : m_entries)
            visit(nameOf(entry), entry.blocks);
    }

    /** The newest report not yet taken, which leaves the listing; the listing must not be empty. */
    ListedReport takeNewest();

    /**
     * Moves the reports past @p limits, counted from the newest, out of this listing into the
     * one returned: what is left are the newest that fit.
     */
    SpoolListing splitOffBeyond(const SpoolLimits& limits);

    /**
     * Deletes every listed file that no job of this process and no other process holds; stops
     * early when @p stop says so. Returns how many were deleted.
     */
    int removeFiles(bool (*stop)());

private:
    friend class Spool;
    // Fills a listing as it reads the folder.
    friend bool SpoolFiles::listFiles(const QString& dir, const QString& nameFilter,
                                      SpoolListing& files);

    struct Entry
    {
        qint64 modifiedMs;
        quint32 blocks;
        // An index into m_otherNames, or -1 for a name of this library's, kept in uuid.
        qint32 other;
        unsigned char uuid[16];
    };
    // A name this library does not give: its encoded forms are made on the host's thread.
    // Where the file calls take the locale's encoding the two share one array.
    struct OtherName
    {
        QString name;
        QByteArray localName;
        QByteArray nativeName;
    };

    // Called while the spool is read; sort() puts the entries in order afterwards. expect()
    // makes room for about as many as the folder holds, so that the array is not grown by
    // doubling, which would hold the old and the new one at once.
    void expect(size_t count);
    void start(const QString& directory, const QString& pathPrefix, const QByteArray& localPrefix,
               const QByteArray& nativePrefix);
    void add(qint64 modifiedMs, qint64 diskBytes, const QString& name);
    void sort();
    QString nameOf(const Entry& entry) const;
    ListedReport reportOf(const Entry& entry) const;

    QString m_directory;
    QString m_pathPrefix;
    QByteArray m_localPrefix;
    QByteArray m_nativePrefix;
    // Oldest first, so that the newest is taken from the end.
    std::vector<Entry> m_entries;
    std::vector<OtherName> m_otherNames;
};

} // namespace OrbelDelivery

#endif
