#include "KestDeviceReportPrivate.h"

#include "CurlHandle.h"
#include "FailureBreaker.h"
#include "LoggedUrl.h"
#include "ReportBody.h"
#include "SpoolClaims.h"
#include "SpoolFile.h"
#include "ThreadHandoff.h"

#include <Log.h>

#include <QtCore/QDir>

namespace {

const char kLogTag[] = "Report";
constexpr int kLogInfo = 1;
constexpr int kLogFailure = 2;
constexpr long kTransferTimeoutSeconds = 30;

// The reply body is never examined; swallowing it keeps libcurl from writing it to the host's
// stdout, where a write error would turn a delivered report into a failed one.
size_t discardResponse(char*, size_t size, size_t count, void*)
{
    return size * count;
}

} // namespace

KestDeviceReportPrivate::KestDeviceReportPrivate(const QString& url, const QString& reportDir,
                                                 const QString& fileName)
    : m_strUrl(url)
{
    OrbelDelivery::ensureCurlGlobalInit();
    // An empty directory means "no spooling"; it must not turn into a file at the root.
    if (reportDir.isEmpty())
        return;
    // The write of a new report makes missing folders, and only when it finds them missing:
    // a spool that exists costs no look-up on the host's thread.
    m_strFilePath = QDir::toNativeSeparators(reportDir + QLatin1Char('/') + fileName);
}

KestDeviceReportPrivate::~KestDeviceReportPrivate()
{
    if (m_bClaimed)
        OrbelDelivery::SpoolClaims::release(m_strFilePath);
}

void KestDeviceReportPrivate::buildPostFields(const QMap<QString, QString>& info)
{
    m_postFields = OrbelDelivery::encodeReportBody(info);
    // A failed write is silent: the job still holds its body and posts it.
    if (!m_strFilePath.isEmpty())
        OrbelDelivery::writeSpoolFileAtomically(m_strFilePath, m_postFields);
    OrbelDelivery::announceHandoff(this);
}

void KestDeviceReportPrivate::loadPostFields()
{
    // The bytes are read on the pool thread, just before they are posted: a replay of a large
    // spool then costs the host's thread no reading and holds no bodies while jobs wait.
    m_bLoadFromSpool = true;
    OrbelDelivery::announceHandoff(this);
}

bool KestDeviceReportPrivate::claimSpoolFile()
{
    if (m_strFilePath.isEmpty() || m_bClaimed)
        return true;
    m_bClaimed = OrbelDelivery::SpoolClaims::claim(m_strFilePath);
    return m_bClaimed;
}

void KestDeviceReportPrivate::run()
{
    using OrbelDelivery::FailureBreaker::Decision;
    OrbelDelivery::acceptHandoff(this);
    if (m_bLoadFromSpool && !m_strFilePath.isEmpty())
        m_postFields = OrbelDelivery::readSpoolFile(m_strFilePath);
    if (m_postFields.isEmpty())
        return;
    OrbelDelivery::CurlHandle curl;
    if (!curl)
        return;
    // Only a report that waits on disk may skip: one without a spool file is always tried.
    const Decision decision = m_strFilePath.isEmpty()
                                  ? Decision::Transfer
                                  : OrbelDelivery::FailureBreaker::beforeTransfer();
    if (decision == Decision::Skip)
        return;

    Log(kLogTag, kLogInfo, "start report %s", m_strFilePath.toLocal8Bit().constData());
    Log(kLogTag, kLogInfo, "report url is %s",
        OrbelDelivery::urlForLog(m_strUrl).toUtf8().constData());

    const QByteArray url = m_strUrl.toUtf8();
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.constData());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
    // Transfers run on many threads at once; signals would reach whichever thread the kernel
    // picks and libcurl would change process-wide signal handling behind the host's back.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // The explicit size posts a body holding a NUL byte whole.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(m_postFields.size()));
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, m_postFields.constData());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &discardResponse);
    // DNS answers and TLS sessions outlive the job, so the next one reuses them.
    curl_easy_setopt(curl.get(), CURLOPT_SHARE, OrbelDelivery::sharedTransferState());

    const QByteArray caFile = OrbelDelivery::trustedCaFileForTesting();
    if (!caFile.isEmpty())
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, caFile.constData());

    long status = 0;
    bool delivered = false;
    const CURLcode result = OrbelDelivery::performOnThisThread(curl.get());
    if (result != CURLE_OK) {
        Log(kLogTag, kLogFailure, "report failed!!!, curl error code: %d", static_cast<int>(result));
        OrbelDelivery::FailureBreaker::afterNetworkFailure(decision);
    } else {
        OrbelDelivery::FailureBreaker::afterHttpAnswer();
        if (curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
            status = 0;
        if (status < 200 || status > 299) {
            Log(kLogTag, kLogFailure, "report failed!!!, http error code: %d",
                static_cast<int>(status));
        } else {
            Log(kLogTag, kLogInfo, "report OK!!!");
            delivered = true;
        }
    }

    if (delivered && !m_strFilePath.isEmpty())
        OrbelDelivery::removeSpoolFile(m_strFilePath);
}
