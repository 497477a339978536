#include "OrbelReport.h"

#include "delivery/DeliveryQueue.h"
#include "delivery/KestDeviceReportPrivate.h"
#include "delivery/Spool.h"
#include "delivery/SpoolBound.h"
#include "reporter/ReporterLock.h"

#include <QtCore/QThreadPool>

#include <memory>
#include <utility>

namespace {

constexpr int kJobPriority = 0;

// The configuration as one call uses it: taken under the lock, used without it, so that the
// spool write and the listing never hold up the other threads' calls.
struct Destination
{
    QString url;
    QString reportDir;
};

Destination destinationOf(const QString& url, const QString& reportDir)
{
    OrbelReporting::ReporterLock lock;
    return Destination{url, reportDir};
}

} // namespace

void OrbelReport::reportInfo(const QMap<QString, QString>& info)
{
    const Destination to = destinationOf(m_strReportUrl, m_strReportDir);
    if (to.url.isEmpty())
        return;
    // No name yet: the job names the file after the body it builds, a fresh UUID that carries
    // a check of the body, and claims it, so that a replay queued before this job runs does not
    // post it a second time.
    std::unique_ptr<KestDeviceReportPrivate> job(
        new KestDeviceReportPrivate(to.url, to.reportDir, QString()));
    job->buildPostFields(info);
    QThreadPool::globalInstance()->start(job.release(), kJobPriority);
}

void OrbelReport::reportStartup(const QString& nameFilter)
{
    const Destination to = destinationOf(m_strReportUrl, m_strReportDir);
    if (to.url.isEmpty() || to.reportDir.isEmpty())
        return;
    const OrbelDelivery::Spool spool(to.reportDir);
    spool.sweepStaleTemporaries();
    // One listing, about 32 bytes a file, from which the delivery queue makes ten jobs at a
    // time: the host's thread pays for the listing alone, and memory does not follow the spool.
    OrbelDelivery::SpoolListing listing = spool.listing(nameFilter);
    // The spool's count for the bound at each write starts from the listing made anyway.
    OrbelDelivery::SpoolBound::listed(to.reportDir, listing);
    OrbelDelivery::DeliveryQueue::replay(to.url, std::move(listing),
                                         OrbelDelivery::SpoolBound::limits());
}
