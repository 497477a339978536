#include "OrbelReport.h"

#include "delivery/KestDeviceReportPrivate.h"
#include "delivery/Spool.h"
#include "reporter/ReporterLock.h"

#include <QtCore/QThreadPool>

#include <memory>
#include <vector>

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
    std::unique_ptr<KestDeviceReportPrivate> job(
        new KestDeviceReportPrivate(to.url, to.reportDir, OrbelDelivery::Spool::newReportName()));
    // The name is fresh, so the claim always succeeds; it keeps a replay queued before this job
    // runs from posting the same file a second time.
    job->claimSpoolFile();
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
    const QStringList names = spool.list(nameFilter);
    // Every job is made and its file claimed before the first one is queued: once queued, jobs
    // run and release their claims at once, and the host's thread would contend with them for
    // the claim table.
    std::vector<std::unique_ptr<KestDeviceReportPrivate>> jobs;
    jobs.reserve(static_cast<size_t>(names.size()));
    for (const QString& name : names) {
        std::unique_ptr<KestDeviceReportPrivate> job(
            new KestDeviceReportPrivate(to.url, to.reportDir, name));
        if (!job->claimSpoolFile())
            continue; // already queued or being posted by an earlier job
        job->loadPostFields();
        jobs.push_back(std::move(job));
    }
    for (std::unique_ptr<KestDeviceReportPrivate>& job : jobs)
        QThreadPool::globalInstance()->start(job.release(), kJobPriority);
}
