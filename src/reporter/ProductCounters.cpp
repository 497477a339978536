/*
 * Tallies product events in the reporter's map and turns the tallies into one flat key/value
 * report. The counting calls share one helper that finds or creates a product's record, and they
 * hold the reporter lock around it. The status call reads the map under the same lock, then passes
 * the finished report on. Sending does not reset the tallies here, so successive reports carry
 * running totals.
 */
#include "OrbelReport.h"

#include "reporter/ReporterLock.h"
#include "reporter/StatusReport.h"

using OrbelReporting::ReporterLock;

namespace {

const QLatin1String kReportType("recommend");

enum class ProductCounter { Downloaded, Buynow, Open };

void countProductEvent(QMap<QString, ProductStat>& products, const QString& productId,
                       const QString& name, ProductCounter counter)
{
    auto it = products.find(productId);
    if (it == products.end()) {
        // A new record takes the name given now; later names never replace it.
        ProductStat record;
        record.name = name;
        // The iterator points at the entry in the map, so the increment below changes that one and
        // not the local record.
        it = products.insert(productId, record);
    }
    switch (counter) {
    case ProductCounter::Downloaded:
        ++it->downloaded;
        break;
    case ProductCounter::Buynow:
        ++it->buynow;
        break;
    case ProductCounter::Open:
        ++it->open;
        break;
    }
}

} // namespace

void OrbelReport::reportInstallCount(const QString& productId, const QString& name)
{
    ReporterLock lock;
    countProductEvent(m_mapProducts, productId, name, ProductCounter::Downloaded);
}

void OrbelReport::reportOpenCount(const QString& productId, const QString& name)
{
    ReporterLock lock;
    // Opens are dropped while no report URL is set, whereas the other two events are counted
    // regardless.
    if (m_strReportUrl.isEmpty())
        return;
    countProductEvent(m_mapProducts, productId, name, ProductCounter::Open);
}

void OrbelReport::reportBuynowCount(const QStringList& productIds, const QStringList& names)
{
    ReporterLock lock;
    // An id listed twice is counted twice; one lock spans the list, so no report sees half of it.
    for (int i = 0; i < productIds.size(); ++i) {
        // A names list shorter than the ids reads as empty names rather than past its end.
        countProductEvent(m_mapProducts, productIds.at(i), names.value(i), ProductCounter::Buynow);
    }
}

void OrbelReport::reportProductStatus()
{
    QMap<QString, QString> report;
    {
        ReporterLock lock;
        if (m_mapProducts.isEmpty() || m_strReportUrl.isEmpty())
            return;
        report = OrbelReporting::newStatusReport(m_strProductId, m_strProductVersion, kReportType);
        // QMap iterates in ascending key order, so counting "b" and then "a" yields
        // product[0][productID] = a and product[1][productID] = b.
        int index = 0;
        for (auto it = m_mapProducts.cbegin(); it != m_mapProducts.cend(); ++it, ++index) {
            const QString prefix
                = QLatin1String("product[") + QString::number(index) + QLatin1Char(']');
            const ProductStat& record = it.value();
            report.insert(prefix + QLatin1String("[productID]"), it.key());
            report.insert(prefix + QLatin1String("[name]"), record.name);
            report.insert(prefix + QLatin1String("[downloaded]"),
                          QString::number(record.downloaded));
            report.insert(prefix + QLatin1String("[buynow]"), QString::number(record.buynow));
            report.insert(prefix + QLatin1String("[open]"), QString::number(record.open));
        }
    }
    // Outside the lock, which reportInfo takes again.
    instanse()->reportInfo(report);
}
