#include "OrbelReport.h"

#include "delivery/DeliveryQueue.h"

#include <QtCore/QThreadPool>

namespace {

// Caps concurrent transfers; the pool is the host's, so this applies to the whole process.
constexpr int kPoolMaximumThreads = 10;

} // namespace

OrbelReport* OrbelReport::m_pInstanse = nullptr;

OrbelReport::OrbelReport()
    : m_bTemplateDefaultSet(false)
    , m_nMainTitleChanges(0)
    , m_nAuthorChanges(0)
    , m_nDateTimeChanges(0)
    , m_nCreditsThanksChanges(0)
{
    QThreadPool::globalInstance()->setMaxThreadCount(kPoolMaximumThreads);
}

OrbelReport::OrbelReport(const OrbelReport& other) = default;

OrbelReport& OrbelReport::operator=(const OrbelReport& other) = default;

OrbelReport::~OrbelReport() = default;

OrbelReport* OrbelReport::instanse()
{
    if (!m_pInstanse)
        m_pInstanse = new OrbelReport;
    return m_pInstanse;
}

void OrbelReport::release()
{
    delete m_pInstanse;
    m_pInstanse = nullptr;
}

void OrbelReport::reportInitialize(const QString& url, const QString& reportDir)
{
    m_strReportUrl = url;
    m_strReportDir = reportDir;
    // Reports waiting in this process go where reports go now, or nowhere once reporting is off.
    OrbelDelivery::DeliveryQueue::retarget(url);
}

void OrbelReport::init(const QString& productId, const QString& productVersion)
{
    m_strProductId = productId;
    m_strProductVersion = productVersion;
}

bool OrbelReport::supportReport() const
{
    return !m_strReportUrl.isEmpty();
}
