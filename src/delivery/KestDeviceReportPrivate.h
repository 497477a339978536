#ifndef ORBELREPORT_KESTDEVICEREPORTPRIVATE_H
#define ORBELREPORT_KESTDEVICEREPORTPRIVATE_H

#include "delivery/DeliveryQueue.h"
#include "delivery/ProcessEnd.h"
#include "delivery/Spool.h"
#include "delivery/TransferSlots.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QRunnable>
#include <QtCore/QString>

/**
 * Carries one report from the host's thread to the server: it is given its body on the host's
 * thread (from a report map, spooling it, or from a spool file) and then posted once on a
 * thread of the global pool, which owns and deletes it. The spool file is locked while the job
 * posts it, and a 2xx answer removes it. A spooled report that a pause holds back, that finds
 * every transfer slot of its URL taken, or that meets a failure that passes (the network, a
 * server asking for time), goes back to the delivery queue, which posts it again in this
 * process.
 */
class KestDeviceReportPrivate : public QRunnable
{
public:
    /**
     * Prepares a job for the spool file @p fileName in @p reportDir; a missing directory is
     * created, with every level, when the report is written. An empty @p reportDir means the
     * report is posted but never spooled. An empty @p fileName has buildPostFields() name the
     * file after the body, with a check of it (Spool::reportNameFor()).
     */
    KestDeviceReportPrivate(const QString& url, const QString& reportDir, const QString& fileName);
    ~KestDeviceReportPrivate() override = default;

    KestDeviceReportPrivate(const KestDeviceReportPrivate&) = delete;
    KestDeviceReportPrivate& operator=(const KestDeviceReportPrivate&) = delete;

    /** Encodes @p info as the body and writes it to the spool file. */
    void buildPostFields(const QMap<QString, QString>& info);

    /** Takes the body from the spool file; the file is read when the job runs. */
    void loadPostFields();

    /**
     * Reserves the spool file for this job until it is destroyed; false when another job of
     * this process already holds it.
     */
    bool claimSpoolFile();

    /**
     * A job of the delivery queue for @p report, made on any thread: everything it needs from
     * the locale's codec was made when the report was listed or first spooled.
     */
    static KestDeviceReportPrivate* queued(const QString& url,
                                           const OrbelDelivery::WaitingReport& report,
                                           OrbelDelivery::SpoolClaim claim, bool probeCandidate,
                                           OrbelDelivery::TransferSlot slot);

    /** Posts the body, logs the outcome and removes the spool file on success. */
    void run() override;

    /**
     * Syncs new reports' spool files on the host's thread as they are written, rather than in
     * their jobs (a benchmark's comparison).
     */
    static void setSyncOnHostThread(bool onHostThread);

private:
    enum class Outcome { Done, HeldBack };

    KestDeviceReportPrivate(const QString& url, const OrbelDelivery::WaitingReport& report);
    Outcome deliver();
    OrbelDelivery::WaitingReport waitingReport() const;

    // The path and its forms for the log and the file calls, together.
    void setFilePath(const QString& path);
    void writeSpoolFile(OrbelDelivery::WriteSync sync);
    void sayFolderMadeAgain();
    // A new report whose file vanished before its job ran, written again; an empty lock when
    // that fails.
    OrbelDelivery::SpoolLock keepAgain();
    void sayNotLocked(OrbelDelivery::LockFailure failure);
    // Reads a replayed report's body, saying what keeps it from being posted; false then.
    bool takeBodyFrom(OrbelDelivery::SpoolLock& lock);

    QString m_strUrl;
    QString m_strFilePath;
    QByteArray m_postFields;
    OrbelDelivery::Spool m_spool;
    QString m_strFileName;
    OrbelDelivery::SpoolClaim m_claim;
    // Taken by the delivery queue for its jobs, by the job itself for a new report.
    OrbelDelivery::TransferSlot m_slot;
    bool m_bLoadFromSpool = false;
    // A spool file really holds the report: only then may the job skip a transfer.
    bool m_bSpooled = false;
    // Written without its syncs, on the host's thread: the job makes them before its post.
    bool m_bNeedsSync = false;
    bool m_bFromQueue = false;
    bool m_bProbeCandidate = false;
    int m_nNetworkFailures = 0;
    bool m_bNetworkFailed = false;
    bool m_bWaitsForSlot = false;
    // The path as the log and the file calls take it, made on the host's thread: the locale's
    // codec is among what the end of the process destroys while pool threads may still run.
    QByteArray m_localFilePath;
    QByteArray m_nativeFilePath;
    // Set when the spool write failed: the file's name and why it could not be written, for the
    // lines that say so.
    QByteArray m_localFileName;
    QByteArray m_notKeptReason;
    // The spool folder, when the write found it gone and made it again, for the line that says so.
    QByteArray m_folderMadeAgain;
    // Last, so that it goes first: the end of the process waits for every job until here.
    OrbelDelivery::ProcessEnd::JobPresence m_presence;
};

#endif
