#include "delivery/KestDeviceReportPrivate.h"

#include "delivery/FailureBreaker.h"
#include "delivery/IdempotencyKey.h"
#include "delivery/ProcessEnd.h"
#include "delivery/ReportBody.h"
#include "delivery/ReportLog.h"
#include "delivery/RetryAfter.h"
#include "delivery/ThreadHandoff.h"
#include "delivery/Transport.h"
#include "delivery/UrlForLog.h"

#include <Log.h>

#include <ctime>

using namespace OrbelDelivery;

namespace {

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
    if (!reportDir.isEmpty()) {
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
    // A failed write is said once, and the job still holds its body and posts it.
    if (!m_strFilePath.isEmpty()) {
        QString failure;
        const QString written = m_spool.write(m_strFileName, m_postFields, &failure);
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
    }
    announceHandoff(this);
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
        lock = Spool::lock(m_nativeFilePath);
        if (!lock)
            return Outcome::Done;
        if (m_bLoadFromSpool)
            m_postFields = lock.read();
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
        if (lock)
            lock.removeFileAndRelease();
        return Outcome::Done;
    }
    Log(ReportLog::kTag, ReportLog::kFailure, "report failed!!!, http error code: %d",
        static_cast<int>(result.httpStatus));
    // A server that asked for time gets the report again after it; any other answer is the
    // server's word on this report for this session.
    return m_bSpooled && pauseSeconds > 0 ? Outcome::HeldBack : Outcome::Done;
}
