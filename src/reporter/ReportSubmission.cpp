#include "OrbelReport.h"

#include "delivery/KestDeviceReportPrivate.h"
#include "delivery/Spool.h"

#include <QtCore/QThreadPool>

#include <memory>
#include <vector>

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
    const QStringList names = spool.list(nameFilter);
    // Every job is made and its file claimed before the first one is queued: once queued, jobs
    // run and release their claims at once, and the host's thread would contend with them for
    // the claim table.
    std::vector<std::unique_ptr<KestDeviceReportPrivate>> jobs;
    jobs.reserve(static_cast<size_t>(names.size()));
    for (const QString& name : names) {
        std::unique_ptr<KestDeviceReportPrivate> job(
            new KestDeviceReportPrivate(m_strReportUrl, m_strReportDir, name));
        if (!job->claimSpoolFile())
            continue; // already queued or being posted by an earlier job
        job->loadPostFields();
        jobs.push_back(std::move(job));
    }
    for (std::unique_ptr<KestDeviceReportPrivate>& job : jobs)
        QThreadPool::globalInstance()->start(job.release(), kJobPriority);
}
