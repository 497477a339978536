#include "dashboard/JsonApi.h"

#include "dashboard/HtmlPages.h"
#include "ingest/Json.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

namespace OrbelCollector {

namespace {

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

QJsonValue integer(std::int64_t value)
{
    return QJsonValue(static_cast<qint64>(value));
}

std::string text(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

QJsonObject filterJson(const DashboardFilter& filter)
{
    QJsonObject object;
    object.insert(QStringLiteral("from"), qs(dayText(filter.fromDay)));
    object.insert(QStringLiteral("to"), qs(dayText(filter.toDay)));
    object.insert(QStringLiteral("type"), qs(filter.type));
    object.insert(QStringLiteral("product"), qs(filter.product));
    object.insert(QStringLiteral("version"), qs(filter.version));
    object.insert(QStringLiteral("group"), QLatin1String(groupingName(filter.grouping)));
    object.insert(QStringLiteral("timeZone"), QStringLiteral("UTC"));
    object.insert(QStringLiteral("range"), QLatin1String(presetName(filter.preset)));
    object.insert(QStringLiteral("min"), integer(filter.minVolume));
    object.insert(QStringLiteral("pick"), qs(filter.pick));
    object.insert(QStringLiteral("versions"),
                  filter.versionsByMinor ? QStringLiteral("minor") : QStringLiteral("exact"));
    object.insert(QStringLiteral("today"), qs(dayText(filter.todayDay)));
    object.insert(QStringLiteral("includesToday"), filter.includesToday());
    object.insert(QStringLiteral("previousFrom"), qs(dayText(filter.previousFromDay())));
    object.insert(QStringLiteral("previousTo"), qs(dayText(filter.previousToDay())));
    return object;
}

QJsonValue rate(std::int64_t numerator, std::int64_t denominator)
{
    return denominator == 0
               ? QJsonValue()
               : QJsonValue(static_cast<double>(numerator) / static_cast<double>(denominator));
}

QJsonObject countsJson(const ProductCounts& counts)
{
    QJsonObject object;
    for (size_t i = 0; i < kProductCounterCount; ++i)
        object.insert(QLatin1String(kProductCounters[i].field), integer(counts.values[i]));
    object.insert(QStringLiteral("reports"), integer(counts.reports));
    for (const CounterRate& productRate : kProductRates)
        object.insert(
            QLatin1String(productRate.name),
            rate(counts.values[productRate.numerator], counts.values[productRate.denominator]));
    return object;
}

QJsonObject changesJson(const TemplatesData::Period& period)
{
    QJsonObject object;
    object.insert(QStringLiteral("reports"), integer(period.reports));
    object.insert(QStringLiteral("uses"), integer(period.allUses));
    for (size_t i = 0; i < kTextChangeCounterCount; ++i) {
        const QLatin1String field(kTextChangeCounters[i].field);
        object.insert(field, integer(period.changes[i]));
        object.insert(field + QLatin1String("PerUse"), rate(period.changes[i], period.allUses));
    }
    return object;
}

QJsonObject reportObject(const StoredReport& row)
{
    QJsonObject object;
    object.insert(QStringLiteral("id"), integer(row.id));
    object.insert(QStringLiteral("receivedAt"), qs(formatUtc(row.receivedAtMs)));
    object.insert(QStringLiteral("receivedAtMs"), integer(row.receivedAtMs));
    object.insert(QStringLiteral("type"), qs(row.type));
    object.insert(QStringLiteral("productId"), qs(row.productId));
    object.insert(QStringLiteral("productVersion"), qs(row.productVersion));
    object.insert(QStringLiteral("idempotencyKey"), qs(row.idempotencyKey));
    // An object holds one value per name: a repeated key shows its last value here, and every
    // one of them in the exports.
    std::vector<FormItem> items;
    decodeFieldsJson(row.fieldsJson, &items);
    QJsonObject fields;
    for (const FormItem& item : items)
        fields.insert(qs(item.key), qs(item.value));
    object.insert(QStringLiteral("fields"), fields);
    return object;
}

} // namespace

std::string overviewJson(const OverviewData& data, const DashboardFilter& filter)
{
    QJsonObject object;
    object.insert(QStringLiteral("filter"), filterJson(filter));
    QJsonArray types;
    for (const std::string& type : data.types)
        types.append(qs(type));
    if (data.otherTypes)
        types.append(QStringLiteral("other types"));
    object.insert(QStringLiteral("types"), types);
    QJsonArray days;
    for (const OverviewData::Day& day : data.days) {
        QJsonObject row;
        row.insert(QStringLiteral("day"), qs(dayText(day.day)));
        QJsonArray counts;
        for (std::int64_t count : day.counts)
            counts.append(integer(count));
        row.insert(QStringLiteral("counts"), counts);
        row.insert(QStringLiteral("total"), integer(day.total));
        days.append(row);
    }
    object.insert(QStringLiteral("days"), days);
    object.insert(QStringLiteral("reportsInRange"), integer(data.reportsInRange));
    object.insert(QStringLiteral("reportsInPrevious"), integer(data.reportsInPrevious));
    object.insert(QStringLiteral("lastReceivedAt"),
                  data.anyReport ? QJsonValue(qs(formatUtc(data.lastReceivedMs))) : QJsonValue());
    object.insert(QStringLiteral("lastReceivedType"),
                  data.anyReport ? QJsonValue(qs(data.lastReceivedType)) : QJsonValue());
    object.insert(QStringLiteral("quarantined"), integer(data.quarantined));
    object.insert(QStringLiteral("repeatsDropped"),
                  data.counters.recorded ? integer(data.counters.repeatsDropped) : QJsonValue());
    object.insert(QStringLiteral("busyAnswers"),
                  data.counters.recorded ? integer(data.counters.busyAnswers) : QJsonValue());
    return text(object);
}

std::string productsJson(const ProductsData& data, const DashboardFilter& filter)
{
    QJsonObject object;
    object.insert(QStringLiteral("filter"), filterJson(filter));
    QJsonArray products;
    for (const ProductsData::Product& product : data.products) {
        QJsonObject row = countsJson(product.counts);
        row.insert(QStringLiteral("productId"), qs(product.productId));
        row.insert(QStringLiteral("name"), qs(product.name));
        row.insert(QStringLiteral("previous"), countsJson(product.previous));
        products.append(row);
    }
    object.insert(QStringLiteral("products"), products);
    object.insert(QStringLiteral("productsCut"), data.productsCut);
    object.insert(QStringLiteral("belowMin"),
                  integer(static_cast<std::int64_t>(data.belowMinVolume)));
    QJsonArray trendProducts;
    for (size_t index : data.trendProducts)
        trendProducts.append(qs(data.products[index].productId));
    object.insert(QStringLiteral("trendProducts"), trendProducts);
    QJsonArray periods;
    for (const ProductsData::Period& period : data.periods) {
        QJsonObject row;
        row.insert(QStringLiteral("start"), qs(dayText(period.start)));
        QJsonArray counts;
        for (const ProductCounts& c : period.counts)
            counts.append(countsJson(c));
        row.insert(QStringLiteral("counts"), counts);
        periods.append(row);
    }
    object.insert(QStringLiteral("periods"), periods);
    QJsonArray versions;
    for (const ProductsData::VersionRow& version : data.versions) {
        QJsonObject row = countsJson(version.counts);
        row.insert(QStringLiteral("hostVersion"), qs(version.hostVersion));
        row.insert(QStringLiteral("productId"), qs(data.products[version.product].productId));
        versions.append(row);
    }
    object.insert(QStringLiteral("versions"), versions);
    object.insert(QStringLiteral("versionsCut"), data.versionsCut);
    QJsonArray hostVersions;
    for (const ProductsData::HostVersion& version : data.hostVersions) {
        QJsonObject row;
        row.insert(QStringLiteral("hostVersion"), qs(version.version));
        row.insert(QStringLiteral("reports"), integer(version.reports));
        row.insert(QStringLiteral("open"), integer(version.opens));
        row.insert(QStringLiteral("opensPerReport"), rate(version.opens, version.reports));
        row.insert(QStringLiteral("previousReports"), integer(version.previousReports));
        row.insert(QStringLiteral("previousOpen"), integer(version.previousOpens));
        hostVersions.append(row);
    }
    object.insert(QStringLiteral("hostVersions"), hostVersions);
    QJsonArray versionPeriods;
    for (size_t i = 0; i < data.versionPeriods.size(); ++i) {
        QJsonObject row;
        row.insert(QStringLiteral("start"), qs(dayText(data.periods[i].start)));
        QJsonArray perReport;
        for (const auto& opensAndReports : data.versionPeriods[i])
            perReport.append(rate(opensAndReports.first, opensAndReports.second));
        row.insert(QStringLiteral("opensPerReport"), perReport);
        versionPeriods.append(row);
    }
    object.insert(QStringLiteral("versionPeriods"), versionPeriods);
    return text(object);
}

std::string templatesJson(const TemplatesData& data, const DashboardFilter& filter)
{
    QJsonObject object;
    object.insert(QStringLiteral("filter"), filterJson(filter));
    QJsonArray templates;
    for (const TemplatesData::Template& entry : data.templates) {
        QJsonObject row;
        row.insert(QStringLiteral("name"), qs(entry.name));
        row.insert(QStringLiteral("uses"), integer(entry.uses));
        row.insert(QStringLiteral("previousUses"), integer(entry.previousUses));
        row.insert(QStringLiteral("growth"), integer(entry.uses - entry.previousUses));
        templates.append(row);
    }
    object.insert(QStringLiteral("templates"), templates);
    object.insert(QStringLiteral("templatesCut"), data.templatesCut);
    object.insert(QStringLiteral("belowMin"),
                  integer(static_cast<std::int64_t>(data.belowMinVolume)));
    QJsonArray rising;
    for (size_t index : data.risingTemplates)
        rising.append(qs(data.templates[index].name));
    object.insert(QStringLiteral("risingTemplates"), rising);
    QJsonArray trendTemplates;
    for (size_t index : data.trendTemplates)
        trendTemplates.append(qs(data.templates[index].name));
    object.insert(QStringLiteral("trendTemplates"), trendTemplates);
    QJsonArray periods;
    for (const TemplatesData::Period& period : data.periods) {
        QJsonObject row = changesJson(period);
        row.insert(QStringLiteral("start"), qs(dayText(period.start)));
        QJsonArray uses;
        for (std::int64_t count : period.uses)
            uses.append(integer(count));
        row.insert(QStringLiteral("templateUses"), uses);
        periods.append(row);
    }
    object.insert(QStringLiteral("periods"), periods);
    object.insert(QStringLiteral("total"), changesJson(data.total));
    return text(object);
}

std::string reportsJson(const std::vector<StoredReport>& rows, const DashboardFilter& filter)
{
    QJsonObject object;
    object.insert(QStringLiteral("filter"), filterJson(filter));
    QJsonArray reports;
    for (const StoredReport& row : rows)
        reports.append(reportObject(row));
    object.insert(QStringLiteral("reports"), reports);
    return text(object);
}

std::string problemJson(const std::string& message)
{
    QJsonObject object;
    object.insert(QStringLiteral("error"), qs(message));
    return text(object);
}

} // namespace OrbelCollector
