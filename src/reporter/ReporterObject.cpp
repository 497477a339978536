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

// The instance release() took back, emptied, for the next instanse() to give out again: a thread
// may still hold the pointer it had and call through it at any time, so the object is never
// freed. Under the lock.
OrbelReport* g_released = nullptr;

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
        if (g_released) {
            // The released object, emptied now rather than in release(): what a late caller
            // counted through it in between goes too.
            m_pInstanse = g_released;
            g_released = nullptr;
            m_pInstanse->m_strReportDir.clear();
            m_pInstanse->m_strReportUrl.clear();
            m_pInstanse->m_strProductId.clear();
            m_pInstanse->m_strProductVersion.clear();
            m_pInstanse->m_bTemplateDefaultSet = false;
            m_pInstanse->m_strMainTitle.clear();
            m_pInstanse->m_strAuthor.clear();
            m_pInstanse->m_strDateTime.clear();
            m_pInstanse->m_strCreditsThanks.clear();
            m_pInstanse->m_mapProducts.clear();
            m_pInstanse->m_mapTemplates.clear();
            m_pInstanse->m_nMainTitleChanges = 0;
            m_pInstanse->m_nAuthorChanges = 0;
            m_pInstanse->m_nDateTimeChanges = 0;
            m_pInstanse->m_nCreditsThanksChanges = 0;
            QThreadPool::globalInstance()->setMaxThreadCount(kPoolMaximumThreads);
        } else {
            m_pInstanse = new OrbelReport;
        }
        g_instance.store(m_pInstanse, std::memory_order_release);
    }
    return m_pInstanse;
}

void OrbelReport::release()
{
    // Kept rather than destroyed: a worker that took the pointer before this call may use it
    // after, and must find an object there. The next instanse() empties it and gives it out.
    ReporterLock lock;
    if (!m_pInstanse)
        return;
    g_instance.store(nullptr, std::memory_order_release);
    g_released = m_pInstanse;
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
