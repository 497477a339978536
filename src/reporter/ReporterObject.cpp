#include "OrbelReport.h"

#include "delivery/DeliveryQueue.h"
#include "reporter/ReporterLock.h"

#include <QtCore/QThreadPool>

#include <atomic>

using OrbelReporting::ReporterLock;

namespace {

// Caps concurrent transfers; the pool is the host's, so this applies to the whole process.
constexpr int kPoolMaximumThreads = 10;

// m_pInstanse as threads read it without the lock: the exported member is a plain pointer.
std::atomic<OrbelReport*> g_instance{nullptr};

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

OrbelReport::OrbelReport(const OrbelReport& other)
    : m_bTemplateDefaultSet(false)
    , m_nMainTitleChanges(0)
    , m_nAuthorChanges(0)
    , m_nDateTimeChanges(0)
    , m_nCreditsThanksChanges(0)
{
    *this = other;
}

OrbelReport& OrbelReport::operator=(const OrbelReport& other)
{
    if (this == &other)
        return *this;
    ReporterLock lock;
    m_strReportDir = other.m_strReportDir;
    m_strReportUrl = other.m_strReportUrl;
    m_strProductId = other.m_strProductId;
    m_strProductVersion = other.m_strProductVersion;
    m_bTemplateDefaultSet = other.m_bTemplateDefaultSet;
    m_strMainTitle = other.m_strMainTitle;
    m_strAuthor = other.m_strAuthor;
    m_strDateTime = other.m_strDateTime;
    m_strCreditsThanks = other.m_strCreditsThanks;
    m_mapProducts = other.m_mapProducts;
    m_mapTemplates = other.m_mapTemplates;
    m_nMainTitleChanges = other.m_nMainTitleChanges;
    m_nAuthorChanges = other.m_nAuthorChanges;
    m_nDateTimeChanges = other.m_nDateTimeChanges;
    m_nCreditsThanksChanges = other.m_nCreditsThanksChanges;
    return *this;
}

OrbelReport::~OrbelReport() = default;

OrbelReport* OrbelReport::instanse()
{
    // Every call of the host goes through here: once made, the instance costs one load.
    if (OrbelReport* const existing = g_instance.load(std::memory_order_acquire))
        return existing;
    ReporterLock lock;
    if (!m_pInstanse) {
        m_pInstanse = new OrbelReport;
        g_instance.store(m_pInstanse, std::memory_order_release);
    }
    return m_pInstanse;
}

void OrbelReport::release()
{
    // Destroyed under the lock, so that a call already inside the instance finishes first.
    ReporterLock lock;
    g_instance.store(nullptr, std::memory_order_release);
    delete m_pInstanse;
    m_pInstanse = nullptr;
}

void OrbelReport::reportInitialize(const QString& url, const QString& reportDir)
{
    ReporterLock lock;
    m_strReportUrl = url;
    m_strReportDir = reportDir;
    // Reports waiting in this process go where reports go now, or nowhere once reporting is off.
    OrbelDelivery::DeliveryQueue::retarget(url);
}

void OrbelReport::init(const QString& productId, const QString& productVersion)
{
    ReporterLock lock;
    m_strProductId = productId;
    m_strProductVersion = productVersion;
}

bool OrbelReport::supportReport() const
{
    ReporterLock lock;
    return !m_strReportUrl.isEmpty();
}
