#include "OrbelReport.h"

#include "delivery/DeliveryQueue.h"
#include "delivery/KestDeviceReportPrivate.h"
#include "delivery/Spool.h"

#include <QtCore/QThreadPool>

#include <memory>

namespace {

constexpr int kJobPriority = 0;

} // namespace

void OrbelReport::reportInfo(const QMap<QString, QString>& info)
{
    if (m_strReportUrl.isEmpty())
        return;
    std::unique_ptr<KestDeviceReportPrivate> job(new KestDeviceReportPrivate(
        m_strReportUrl, m_strReportDir, OrbelDelivery::Spool::newReportName()));
    // The name is fresh, so the claim always succeeds; it keeps a replay queued before this job
    // runs from posting the same file a second time.
    job->claimSpoolFile();
    job->buildPostFields(info);
    QThreadPool::globalInstance()->start(job.release(), kJobPriority);
}

void OrbelReport::reportStartup(const QString& nameFilter)
{
    if (m_strReportUrl.isEmpty() || m_strReportDir.isEmpty())
        return;
    const OrbelDelivery::Spool spool(m_strReportDir);
    spool.sweepStaleTemporaries();
    // One listing, about 32 bytes a file, from which the delivery queue makes ten jobs at a
    // time: the host's thread pays for the listing alone, and memory does not follow the spool.
    OrbelDelivery::DeliveryQueue::replay(m_strReportUrl, spool.listing(nameFilter),
                                         OrbelDelivery::SpoolLimits());
}
