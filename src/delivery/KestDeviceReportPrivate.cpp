#include "delivery/KestDeviceReportPrivate.h"

#include "delivery/FailureBreaker.h"
#include "delivery/IdempotencyKey.h"
#include "delivery/ProcessEnd.h"
#include "delivery/ReportBody.h"
#include "delivery/ReportLog.h"
#include "delivery/RetryAfter.h"
#include "delivery/SpoolBound.h"
#include "delivery/ThreadHandoff.h"
#include "delivery/Transport.h"
#include "delivery/UrlForLog.h"

#include <Log.h>

#include <QtCore/QDir>

#include <atomic>
#include <ctime>

using namespace OrbelDelivery;

namespace {

// Where a new report's spool file is synced: in its pool job (the default), or, to measure what
// that would cost the host, on the host's thread as it is written.
std::atomic<bool> g_syncOnHostThread{false};

// The line that follows a failed transfer's: libcurl's words for it, and what a proxy, a server
// or the TLS library had said by then.
QByteArray failureReason(const TransferResult& result, const QString& url)
{
    QString reason = QString::fromStdString(result.errorText);
    if (result.proxyStatus != 0)
        reason += QStringLiteral("; proxy status %1").arg(result.proxyStatus);
    if (result.serverStatus != 0)
        reason += QStringLiteral("; server status %1").arg(result.serverStatus);
    if (result.certificateVerifyResult != 0)
        reason
            += QStringLiteral("; certificate verify result %1").arg(result.certificateVerifyResult);
    return textForLog(reason, url).toUtf8();
}

} // namespace

KestDeviceReportPrivate::KestDeviceReportPrivate(const QString& url, const QString& reportDir,
                                                 const QString& fileName)
    : m_strUrl(url)
    , m_spool(reportDir)
    , m_strFileName(fileName)
{
    prepareTransfers();
    // An empty directory means "no spooling"; it must not turn into a file at the root.
    if (!reportDir.isEmpty() && !fileName.isEmpty()) {
        // The write of a new report makes missing folders, and only when it finds them
        // missing: a spool that exists costs no look-up on the host's thread.
        setFilePath(m_spool.pathOf(fileName));
    }
    // After the codec and the transfers are set up, so that the hook runs before they are torn
    // down.
    ProcessEnd::watch();
}

KestDeviceReportPrivate::KestDeviceReportPrivate(const QString& url, const WaitingReport& report)
    : m_strUrl(url)
    , m_strFilePath(report.file.path)
    , m_spool(report.directory)
    , m_strFileName(report.file.name)
    , m_bLoadFromSpool(true)
    , m_bSpooled(true)
    , m_bFromQueue(true)
    , m_nNetworkFailures(report.networkFailures)
    , m_localFilePath(report.file.localPath)
    , m_nativeFilePath(report.file.nativePath)
{
}

KestDeviceReportPrivate* KestDeviceReportPrivate::queued(const QString& url,
                                                         const WaitingReport& report,
                                                         SpoolClaim claim, bool probeCandidate,
                                                         TransferSlot slot)
{
    auto* job = new KestDeviceReportPrivate(url, report);
    job->m_claim = std::move(claim);
    job->m_slot = std::move(slot);
    job->m_bProbeCandidate = probeCandidate;
    announceHandoff(job);
    return job;
}

void KestDeviceReportPrivate::setFilePath(const QString& path)
{
    m_strFilePath = path;
    m_localFilePath = path.toLocal8Bit();
    m_nativeFilePath = Spool::nativePath(path, m_localFilePath);
}

void KestDeviceReportPrivate::buildPostFields(const QMap<QString, QString>& info)
{
    m_postFields = encodeReportBody(info);
    if (m_strFileName.isEmpty()) {
        // The name carries a check of the body, so that a replay knows a file cut short. It is
        // claimed before the file exists, so that no replay can post it before this job.
        m_strFileName = Spool::reportNameFor(m_postFields);
        if (!m_spool.directory().isEmpty()) {
            setFilePath(m_spool.pathOf(m_strFileName));
            m_claim = Spool::claim(m_strFilePath);
        }
    }
    // The syncs cost a millisecond or more of disk (docs/performance.md): the pool job makes
    // them, before its post, and a file a power cut leaves half written fails its name's check.
    if (!m_strFilePath.isEmpty())
        writeSpoolFile(g_syncOnHostThread.load(std::memory_order_relaxed) ? WriteSync::Now
                                                                          : WriteSync::Later);
    announceHandoff(this);
}

void KestDeviceReportPrivate::setSyncOnHostThread(bool onHostThread)
{
    g_syncOnHostThread.store(onHostThread, std::memory_order_relaxed);
}

void KestDeviceReportPrivate::writeSpoolFile(WriteSync sync)
{
    // A failed write is said once, and the job still holds its body and posts it.
    QString failure;
    bool folderMadeAgain = false;
    const QString written
        = m_spool.write(m_strFileName, m_postFields, &failure, &folderMadeAgain, sync);
    m_bNeedsSync = sync == WriteSync::Later;
    if (folderMadeAgain)
        m_folderMadeAgain = QDir::toNativeSeparators(m_spool.directory()).toLocal8Bit();
    m_bSpooled = !written.isEmpty();
    if (!m_bSpooled) {
        m_localFileName = m_strFileName.toLocal8Bit();
        m_notKeptReason = failure.toLocal8Bit();
    }
    if (m_bSpooled && written != m_strFileName) {
        // The name was taken; the report is kept under a fresh one, claimed as the first was.
        m_strFileName = written;
        setFilePath(m_spool.pathOf(written));
        m_claim = Spool::claim(m_strFilePath);
    }
    if (m_bSpooled)
        SpoolBound::written(m_spool, m_strFileName, m_postFields.size());
}

void KestDeviceReportPrivate::sayFolderMadeAgain()
{
    if (m_folderMadeAgain.isEmpty())
        return;
    Log(ReportLog::kTag, ReportLog::kFailure, "the spool folder %s was gone: made it again",
        m_folderMadeAgain.constData());
    m_folderMadeAgain.clear();
}

void KestDeviceReportPrivate::loadPostFields()
{
    // The bytes are read on the pool thread, just before they are posted: a replay of a large
    // spool then costs the host's thread no reading and holds no bodies while jobs wait.
    m_bLoadFromSpool = true;
    m_bSpooled = !m_strFilePath.isEmpty();
    announceHandoff(this);
}

bool KestDeviceReportPrivate::claimSpoolFile()
{
    if (m_strFilePath.isEmpty() || m_claim)
        return true;
    m_claim = Spool::claim(m_strFilePath);
    return static_cast<bool>(m_claim);
}

WaitingReport KestDeviceReportPrivate::waitingReport() const
{
    WaitingReport report;
    report.directory = m_spool.directory();
    report.file.name = m_strFileName;
    report.file.path = m_strFilePath;
    report.file.localPath = m_localFilePath;
    report.file.nativePath = m_nativeFilePath;
    report.networkFailures = m_nNetworkFailures;
    return report;
}

void KestDeviceReportPrivate::run()
{
    acceptHandoff(this);
    sayFolderMadeAgain();
    SpoolBound::sayRemoved(m_spool.directory());
    if (!m_notKeptReason.isEmpty())
        Log(ReportLog::kTag, ReportLog::kFailure, "cannot keep report %s: %s",
            m_localFilePath.constData(), m_notKeptReason.constData());
    // The process is ending: the report waits on disk for the next start. One that has no file
    // (no spool, or a failed write) is still tried within the grace: skipping it would lose it.
    // The queue, which starts nothing more now, keeps it for an application made after this one.
    const Outcome outcome = !m_presence.begin() && m_bSpooled ? Outcome::HeldBack : deliver();
    // Given up before the queue hears of it, so that the next job may take the file at once.
    m_claim.release();
    m_slot.release();
    DeliveryQueue::JobEnd end;
    end.fromQueue = m_bFromQueue;
    end.probeCandidate = m_bProbeCandidate;
    WaitingReport again;
    if (outcome == Outcome::HeldBack) {
        again = waitingReport();
        again.keepsItsUrl = m_bWaitsForSlot && !m_bFromQueue;
        if (m_bNetworkFailed)
            again.notBefore
                = FailureBreaker::Clock::now() + DeliveryQueue::kRetryAfterNetworkFailure;
    }
    if (outcome == Outcome::HeldBack)
        end.heldBack = &again;
    DeliveryQueue::jobEnded(m_strUrl, end);
}

KestDeviceReportPrivate::Outcome KestDeviceReportPrivate::deliver()
{
    using FailureBreaker::Decision;
    // A spool file is posted only under its lock: another process sharing the spool may be
    // replaying it, or may have delivered and removed it already.
    SpoolLock lock;
    if (m_bSpooled) {
        LockFailure failure = LockFailure::None;
        lock = Spool::lock(m_nativeFilePath, &failure);
        if (!lock && failure == LockFailure::Gone && !m_bLoadFromSpool)
            lock = keepAgain();
        // A report that could not be kept again is posted from memory, once.
        if (!lock && m_bSpooled) {
            sayNotLocked(failure);
            return Outcome::Done;
        }
        if (m_bLoadFromSpool && !takeBodyFrom(lock))
            return Outcome::Done;
        // Before the post: a report the server has not stored must survive a power cut during
        // the transfer, and after a failure it waits on disk.
        if (m_bNeedsSync && lock.syncToDisk())
            m_bNeedsSync = false;
    }
    if (m_postFields.isEmpty())
        return Outcome::Done;
    // Before the breaker is asked, so that a job that may probe never gives its turn back.
    if (!m_slot)
        m_slot = TransferSlots::takeForRunningJob(m_strUrl);
    if (!m_slot) {
        if (m_bSpooled) {
            m_bWaitsForSlot = true;
            return Outcome::HeldBack;
        }
        m_slot = TransferSlots::takeAlways(m_strUrl);
    }
    // Only a report that waits on disk may be held back: one without a spool file is always
    // tried.
    const FailureBreaker::Ticket ticket = m_bSpooled ? FailureBreaker::beforeTransfer(m_strUrl)
                                                     : FailureBreaker::unconditionalTransfer();
    if (ticket.decision == Decision::Skip)
        return Outcome::HeldBack;

    // A report that has no file is named, never given a path where nothing is.
    if (m_notKeptReason.isEmpty())
        Log(ReportLog::kTag, ReportLog::kInfo, "start report %s", m_localFilePath.constData());
    else
        Log(ReportLog::kTag, ReportLog::kInfo, "start report from memory %s",
            m_localFileName.constData());
    Log(ReportLog::kTag, ReportLog::kInfo, "report url is %s",
        urlForLog(m_strUrl).toUtf8().constData());

    TransferRequest request;
    request.url = m_strUrl;
    request.body = m_postFields;
    request.idempotencyKey = idempotencyKey(m_strFileName, m_postFields).toStdString();
    request.responseHeaderNames.emplace_back(kRetryAfterHeader);
    request.stopRequested = &ProcessEnd::transfersMustStop;
    const TransferResult result = postReport(request);

    if (!result.answered()) {
        Log(ReportLog::kTag, ReportLog::kFailure, "report failed!!!, curl error code: %d",
            result.errorCode);
        Log(ReportLog::kTag, ReportLog::kFailure, "report failure reason: %s",
            failureReason(result, m_strUrl).constData());
        // An abort at the end of the process says nothing about the server.
        if (result.ending == TransferResult::Ending::Stopped) {
            FailureBreaker::afterAbandonedTransfer(m_strUrl, ticket);
            return Outcome::Done;
        }
        FailureBreaker::afterNetworkFailure(m_strUrl, ticket);
        m_slot.networkFailed();
        ++m_nNetworkFailures;
        m_bNetworkFailed = true;
        return m_bSpooled && m_nNetworkFailures < DeliveryQueue::kMaxNetworkFailures
                   ? Outcome::HeldBack
                   : Outcome::Done;
    }
    m_slot.serverAnswered();
    const int pauseSeconds
        = serverPauseSeconds(result.httpStatus, result.headers, std::time(nullptr));
    if (pauseSeconds > 0)
        FailureBreaker::afterServerPause(m_strUrl, ticket, pauseSeconds);
    else
        FailureBreaker::afterHttpAnswer(m_strUrl, ticket);
    if (result.delivered()) {
        Log(ReportLog::kTag, ReportLog::kInfo, "report OK!!!");
        // Removed while still locked, so no other process can lock it and post it again.
        QByteArray why;
        const bool hadFile = static_cast<bool>(lock);
        if (hadFile && lock.removeFileAndRelease(&why))
            SpoolBound::removed(m_spool.directory(), m_strFileName);
        else if (hadFile)
            Log(ReportLog::kTag, ReportLog::kFailure,
                "report %s was delivered but its file cannot be removed (%s): the next start "
                "posts it again",
                m_localFilePath.constData(), why.constData());
        return Outcome::Done;
    }
    Log(ReportLog::kTag, ReportLog::kFailure, "report failed!!!, http error code: %d",
        static_cast<int>(result.httpStatus));
    // A server that asked for time gets the report again after it; any other answer is the
    // server's word on this report for this session.
    return m_bSpooled && pauseSeconds > 0 ? Outcome::HeldBack : Outcome::Done;
}

SpoolLock KestDeviceReportPrivate::keepAgain()
{
    // A host that turns reporting off may remove the spool folder to purge what waits there:
    // writing it again would undo the purge.
    if (DeliveryQueue::reportingIsOff()) {
        Log(ReportLog::kTag, ReportLog::kFailure,
            "report %s was gone from the spool and reporting is off: not kept again",
            m_localFilePath.constData());
        return SpoolLock();
    }
    // The body is still here: the report is written again rather than lost with its file.
    writeSpoolFile(WriteSync::Now);
    sayFolderMadeAgain();
    if (!m_bSpooled) {
        Log(ReportLog::kTag, ReportLog::kFailure,
            "report %s was gone from the spool and cannot be kept again (%s): posting it once "
            "from memory",
            m_localFilePath.constData(), m_notKeptReason.constData());
        return SpoolLock();
    }
    Log(ReportLog::kTag, ReportLog::kFailure, "report %s was gone from the spool: written again",
        m_localFilePath.constData());
    return Spool::lock(m_nativeFilePath);
}

void KestDeviceReportPrivate::sayNotLocked(LockFailure failure)
{
    switch (failure) {
    case LockFailure::Gone:
        // Also when another process sharing the spool delivered it first. One the bound
        // removed was said with the others it removed.
        if (m_bLoadFromSpool && !SpoolBound::takeRemovedByBound(m_strFilePath))
            Log(ReportLog::kTag, ReportLog::kFailure,
                "report %s is gone from the spool (removed by another program or process): not "
                "posted",
                m_localFilePath.constData());
        break;
    case LockFailure::Unreadable:
        Log(ReportLog::kTag, ReportLog::kFailure, "report %s cannot be opened: kept, not posted",
            m_localFilePath.constData());
        break;
    case LockFailure::None:
    case LockFailure::Busy:
        break; // on its way in another job or process
    }
}

bool KestDeviceReportPrivate::takeBodyFrom(SpoolLock& lock)
{
    bool readable = false;
    m_postFields = lock.read(&readable);
    if (!readable) {
        Log(ReportLog::kTag, ReportLog::kFailure, "report %s cannot be read: kept, not posted",
            m_localFilePath.constData());
        return false;
    }
    if (m_postFields.isEmpty()) {
        if (lock.removeFileAndRelease())
            SpoolBound::removed(m_spool.directory(), m_strFileName);
        Log(ReportLog::kTag, ReportLog::kFailure, "report %s is empty: removed",
            m_localFilePath.constData());
        return false;
    }
    if (Spool::checkBody(m_strFileName, m_postFields) == Spool::BodyCheck::Damaged) {
        // What is left is not the report that was made: posted, it would be stored as another.
        if (lock.removeFileAndRelease())
            SpoolBound::removed(m_spool.directory(), m_strFileName);
        Log(ReportLog::kTag, ReportLog::kFailure,
            "report %s is cut short or damaged (%d bytes do not match its name's check): "
            "removed, not posted",
            m_localFilePath.constData(), static_cast<int>(m_postFields.size()));
        m_postFields.clear();
        return false;
    }
    return true;
}
