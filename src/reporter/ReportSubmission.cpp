#include "OrbelReport.h"

#include "../delivery/KestDeviceReportPrivate.h"
#include "../delivery/SpoolFile.h"
#include "SpoolListing.h"

#include <QtCore/QRandomGenerator>
#include <QtCore/QThreadPool>
#include <QtCore/QUuid>

#include <cstring>
#include <memory>
#include <vector>

namespace {

const QLatin1String kSpoolSuffix(".report");
constexpr int kJobPriority = 0;

// A random (version 4) UUID, as QUuid::createUuid() makes one, drawn from Qt's securely seeded
// global generator instead of the system one. On x86 the system generator is the processor's
// RDRAND instruction: 2.2 us per name on the AMD EPYC we benchmark on, where this takes 66 ns.
QUuid freshRandomUuid()
{
    quint32 random[4];
    QRandomGenerator::global()->fillRange(random);
    QUuid uuid;
    uuid.data1 = random[0];
    uuid.data2 = static_cast<ushort>(random[1]);
    uuid.data3 = static_cast<ushort>(((random[1] >> 16) & 0x0FFF) | 0x4000); // version 4
    std::memcpy(uuid.data4, &random[2], sizeof uuid.data4);
    uuid.data4[0] = static_cast<uchar>((uuid.data4[0] & 0x3F) | 0x80); // RFC 4122 variant
    return uuid;
}

} // namespace

void OrbelReport::reportInfo(const QMap<QString, QString>& info)
{
    if (m_strReportUrl.isEmpty())
        return;
    const QString fileName = freshRandomUuid().toString() + kSpoolSuffix;
    std::unique_ptr<KestDeviceReportPrivate> job(
        new KestDeviceReportPrivate(m_strReportUrl, m_strReportDir, fileName));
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
    OrbelDelivery::removeStaleTemporaries(m_strReportDir);
    const QStringList names = OrbelReporting::listSpoolFiles(m_strReportDir, nameFilter);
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
