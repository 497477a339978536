#ifndef ORBELREPORT_SPOOL_H
#define ORBELREPORT_SPOOL_H

#include "delivery/SpoolListing.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/qglobal.h>

namespace OrbelDelivery {

/**
 * Holds one spool file for a job of this process until it goes away or is released: a file is
 * claimed by at most one job at a time, so a replay never posts a report already on its way.
 * Move-only; an empty claim holds nothing.
 */
class SpoolClaim
{
public:
    SpoolClaim() = default;
    ~SpoolClaim();
    SpoolClaim(SpoolClaim&& other) noexcept;
    SpoolClaim& operator=(SpoolClaim&& other) noexcept;
    SpoolClaim(const SpoolClaim&) = delete;
    SpoolClaim& operator=(const SpoolClaim&) = delete;

    /** True when this holds a claim. */
    explicit operator bool() const { return !m_path.isEmpty(); }

    /** Gives the claim up now rather than when this goes away. */
    void release();

private:
    friend class Spool;
    explicit SpoolClaim(const QString& path)
        : m_path(path)
    {
    }

    QString m_path;
};

/**
 * An advisory lock on one spool file, held while a job posts it, so that two processes sharing
 * the spool never post one file both. A lock dies with its process: a killed host leaves none
 * behind. Move-only; an empty lock holds nothing.
 */
class SpoolLock
{
public:
    SpoolLock() = default;
    ~SpoolLock();
    SpoolLock(SpoolLock&& other) noexcept;
    SpoolLock& operator=(SpoolLock&& other) noexcept;
    SpoolLock(const SpoolLock&) = delete;
    SpoolLock& operator=(const SpoolLock&) = delete;

    explicit operator bool() const { return m_handle != kNoHandle; }

    /**
     * The locked file's bytes, or an empty array when they cannot be read whole; @p readable,
     * when given, tells an empty file from one that could not be read.
     */
    QByteArray read(bool* readable = nullptr) const;

    /**
     * Deletes the locked file, then gives the lock up: no one can lock it in between. False
     * when the file stays, @p failure then saying why in the system's words.
     */
    bool removeFileAndRelease(QByteArray* failure = nullptr);

    /**
     * Puts the locked file's bytes, and its name in its folder, on the disk; false when the
     * system cannot.
     */
    bool syncToDisk() const;

    /** Gives the lock up, keeping the file. */
    void release();

private:
    friend class Spool;
#if defined(Q_OS_WIN)
    using Handle = void*;
    static constexpr Handle kNoHandle = nullptr;
#else
    using Handle = int;
    static constexpr Handle kNoHandle = -1;
#endif
    SpoolLock(Handle handle, const QByteArray& nativePath)
        : m_handle(handle)
        , m_nativePath(nativePath)
    {
    }

    Handle m_handle = kNoHandle;
    QByteArray m_nativePath;
};

/** When Spool::write() puts the new file on the disk. */
enum class WriteSync {
    Now,   // before it returns: the file before its rename, the folder after
    Later, // when the caller says so, through SpoolLock::syncToDisk()
};

/** Why Spool::lock() gave no lock. */
enum class LockFailure {
    None,
    Busy,       // another job or process holds it, or the name now names another file
    Gone,       // no file of that name
    Unreadable, // there, but it cannot be opened
};

/**
 * The spool directory and every file operation on it: where undelivered reports wait, one file
 * per report named "{uuid}.report" and holding exactly the body bytes. New files are written
 * through a hidden temporary folder (or, when that cannot be used, under a dot name beside the
 * reports), so a listing never sees one half-written. A copyable value; several may name the
 * same directory, and another process may share it.
 */
class Spool
{
public:
    explicit Spool(const QString& directory)
        : m_directory(directory)
    {
    }

    const QString& directory() const { return m_directory; }

    /**
     * A fresh name for a new report: a random UUID in QUuid's text form, then ".report". A
     * process forked from this one draws names of its own.
     */
    static QString newReportName();

    /** The full path of the file @p name in this spool, with native separators. */
    QString pathOf(const QString& name) const;

    /**
     * Writes @p body as a new file so that it never exists there half-written and never
     * replaces a file: under @p name, or under a fresh name when @p name is taken. Missing
     * folders are made, every level, readable by this user only, as is the file. With
     * WriteSync::Now the file's bytes reach the disk before its name appears, and the name before
     * this returns, so that a power cut leaves the report whole or absent; with
     * WriteSync::Later the caller syncs it (SpoolLock::syncToDisk()) and, until then, a power cut
     * may leave the name on bytes that fail its check (reportNameFor()). @p folderMadeAgain, when
     * given, tells that the spool folder, which this process had written to or listed, was gone and
     * made again. Returns the name written, or an empty string, leaving nothing behind, on any
     * failure; @p failure, when given, then says why in the system's words ("No space left on
     * device").
     */
    QString write(const QString& name, const QByteArray& body, QString* failure = nullptr,
                  bool* folderMadeAgain = nullptr, WriteSync sync = WriteSync::Now) const;

    /**
     * A fresh name for a new report holding @p body, in the same form as newReportName(), whose
     * UUID carries a check of the body (its CRC-32 and length) beside 62 random bits: a file cut
     * short or overwritten after it was written is then told from a whole one, while the file
     * still holds exactly the body. Its version digit is 8, where newReportName() and earlier
     * versions of this library write 4.
     */
    static QString reportNameFor(const QByteArray& body);

    /** What the name of a spool file says of the bytes read from it. */
    enum class BodyCheck {
        Whole,     // the name's check matches
        Unchecked, // a name without a check: an earlier version's report, or the host's file
        Damaged,   // cut short, or bytes changed since the write
    };
    static BodyCheck checkBody(const QString& name, const QByteArray& body);

    /**
     * The UUID of a name this library gives reports ("{uuid}.report"), in lower case without
     * braces; an empty string for any other name.
     */
    static QString uuidInName(const QString& name);

    /**
     * @p path as the file calls of this build take it (QFile::encodeName for the POSIX calls,
     * UTF-8 for the Qt-only code), given its local 8-bit form @p local8Bit: where file calls
     * take the locale's encoding these are the same bytes, and nothing is converted twice. Made
     * on the host's thread, it spares pool threads the locale's codec, which the end of the
     * process destroys.
     */
    static QByteArray nativePath(const QString& path, const QByteArray& local8Bit);

    /**
     * The names of the plain files matching the wildcard @p nameFilter (regardless of case), in
     * the order of QDir::Time: newest modification first, equal times by name. Hidden names and
     * so the temporaries are never listed. A missing directory gives an empty list.
     */
    QStringList list(const QString& nameFilter) const;

    /** list() in the compact form a replay takes it in, with each report's paths. */
    SpoolListing listing(const QString& nameFilter) const;

    /**
     * Removes temporaries that an interrupted write left behind: files of this library's own
     * temporary names only, never through a link and never outside the spool folder. Only
     * files old enough that no running write can own them are touched, since another process
     * may share the directory.
     */
    void sweepStaleTemporaries() const;

    /**
     * Locks the spool file at @p nativePath (made by nativePath(), so that a pool thread needs
     * no codec) against every other process and job for as long as the lock lives; the lock is
     * empty when the file is gone, is locked already, or the path no longer names the file that
     * was opened.
     */
    static SpoolLock lock(const QByteArray& nativePath, LockFailure* failure = nullptr);

    /** Claims the spool file at @p path; the claim is empty when another job holds it. */
    static SpoolClaim claim(const QString& path);

private:
    QString writeOnce(const QString& name, const QByteArray& body, WriteSync sync,
                      bool* madeSpoolFolder) const;

    QString m_directory;
};

} // namespace OrbelDelivery

#endif
