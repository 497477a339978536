/*
 * Turns the results of the dashboard's queries, already gathered in plain structs, into compact
 * JSON text. Each data builder starts from the filter it was given, so a reader can see which
 * range and choices the numbers belong to, then copies rows in the order of the struct and
 * serialises the object through one shared helper. Rows that refer to others by index are written
 * with the id or name found there, so a reader needs no positions from the C++ side. A value that
 * does not exist is written as null with its key kept, which sets it apart from a real zero.
 * Inserting a key twice keeps the later value, so the builders that add to a shared counts object
 * depend on distinct key names.
 */
#include "dashboard/JsonApi.h"

#include "dashboard/HtmlPages.h"
#include "format/Json.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <array>
#include <cmath>
#include <string_view>
#include <vector>

namespace OrbelCollector {

namespace {

// Takes a view, so strings and slices of strings both convert without a terminating zero; the
// length is passed explicitly for that reason. Bytes that are not valid UTF-8 come out as
// replacement characters rather than failing.
QString qs(std::string_view text)
{
    // The length is narrowed to int, so a single text has to stay below 2 GiB.
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// Gives every 64-bit count one way into JSON. JSON itself sets no integer size, but readers that
// hold numbers as doubles, such as JavaScript, are exact only up to 2^53.
QJsonValue integer(std::int64_t value)
{
    // Where std::int64_t is long, passing it straight on would be ambiguous between QJsonValue's
    // number and bool constructors; the cast picks the qint64 one.
    return QJsonValue(static_cast<qint64>(value));
}

// Last step of every builder. Qt escapes quotes and control characters for JSON and writes UTF-8
// without line breaks; htmlEscape is not applied, so a page that puts these values into markup has
// to escape them itself.
std::string text(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// Writes the filter as it was resolved, with actual days beside the preset's name, so an answer
// can be read without knowing the request's defaults.
QJsonObject filterJson(const DashboardFilter& filter)
{
    QJsonObject object;
    object.insert(QStringLiteral("from"), qs(dayText(filter.fromDay)));
    object.insert(QStringLiteral("to"), qs(dayText(filter.toDay)));
    object.insert(QStringLiteral("type"), qs(filter.type));
    object.insert(QStringLiteral("product"), qs(filter.product));
    object.insert(QStringLiteral("version"), qs(filter.version));
    object.insert(QStringLiteral("group"), QLatin1String(groupingName(filter.grouping)));
    object.insert(QStringLiteral("timeZone"), qs(filter.timeZoneName()));
    object.insert(QStringLiteral("range"), QLatin1String(presetName(filter.preset)));
    object.insert(QStringLiteral("min"), integer(filter.minVolume));
    object.insert(QStringLiteral("pick"), qs(filter.pick));
    object.insert(QStringLiteral("versions"),
                  filter.versionsByMinor ? QStringLiteral("minor") : QStringLiteral("exact"));
    object.insert(QStringLiteral("today"), qs(dayText(filter.todayDay)));
    object.insert(QStringLiteral("includesToday"), filter.includesToday());
    // The changes compare the range's whole days, from "from" to "comparedTo", with these.
    object.insert(QStringLiteral("hasComparison"), filter.hasComparison());
    // Without a comparison there is no last compared day, so comparedToDay() is not called and the
    // key holds null.
    object.insert(QStringLiteral("comparedTo"),
                  filter.hasComparison() ? QJsonValue(qs(dayText(filter.comparedToDay())))
                                         : QJsonValue());
    // These two are written whether or not there is a comparison, so a reader has to look at
    // "hasComparison" before using them.
    object.insert(QStringLiteral("previousFrom"), qs(dayText(filter.previousFromDay())));
    object.insert(QStringLiteral("previousTo"), qs(dayText(filter.previousToDay())));
    return object;
}

// A fraction, not a percentage: 1 of 4 gives 0.25. With a zero denominator the result is null, so
// "nothing to divide by" stays distinct from 0 of 4, which gives 0. Both sides become doubles
// first, since integer division would turn 1 of 4 into 0.
QJsonValue rate(std::int64_t numerator, std::int64_t denominator)
{
    return denominator == 0
               ? QJsonValue()
               : QJsonValue(static_cast<double>(numerator) / static_cast<double>(denominator));
}

/** The API's names of @p counters, each followed by @p suffix, made once: they key every row. */
template <size_t N>
std::array<QString, N> namesOf(const Counter (&counters)[N], const char* suffix = "")
{
    // N comes from the counter table itself, so a caller that stores the result in an array of
    // another size does not compile. The names keep the table's order, which lets callers use one
    // index for a name and its value.
    std::array<QString, N> names;
    for (size_t i = 0; i < N; ++i)
        names[i] = QLatin1String(counters[i].field) + QLatin1String(suffix);
    return names;
}

// Flattens one set of product counters into an object: the raw counters, the report count and the
// derived rates side by side. Callers add their own keys such as "name" or "start" to the result,
// so a new counter or rate must not share a name with any of those, or it would be overwritten.
QJsonObject countsJson(const ProductCounts& counts)
{
    // Built on the first call and only read afterwards; C++ guarantees that concurrent first calls
    // initialise a static local once.
    static const std::array<QString, kProductCounterCount> names = namesOf(kProductCounters);
    // Holds the rate names in the order of kProductRates, because the loop below uses the same
    // index for the name and for the rate's definition.
    static const std::vector<QString> rateNames = [] {
        std::vector<QString> rates;
        for (const CounterRate& productRate : kProductRates)
            rates.emplace_back(QLatin1String(productRate.name));
        return rates;
    }();
    QJsonObject object;
    for (size_t i = 0; i < kProductCounterCount; ++i)
        object.insert(names[i], integer(counts.values[i]));
    object.insert(QStringLiteral("reports"), integer(counts.reports));
    // A rate's numerator and denominator are indexes into counts.values, not counts. With 3 at the
    // numerator's index and 12 at the denominator's, the rate is 0.25; a 0 at the denominator's
    // gives null.
    for (size_t i = 0; i < rateNames.size(); ++i)
        object.insert(rateNames[i], rate(counts.values[kProductRates[i].numerator],
                                         counts.values[kProductRates[i].denominator]));
    return object;
}

// Writes each text change counter twice, as a count and per use of any template in the period. It
// serves single periods and the total alike, as both have the same type. When allUses is 0, every
// per-use value is null while the counts are still written.
QJsonObject changesJson(const TemplatesData::Period& period)
{
    static const std::array<QString, kTextChangeCounterCount> names = namesOf(kTextChangeCounters);
    static const std::array<QString, kTextChangeCounterCount> perUseNames
        = namesOf(kTextChangeCounters, "PerUse");
    QJsonObject object;
    object.insert(QStringLiteral("reports"), integer(period.reports));
    object.insert(QStringLiteral("uses"), integer(period.allUses));
    for (size_t i = 0; i < kTextChangeCounterCount; ++i) {
        object.insert(names[i], integer(period.changes[i]));
        object.insert(perUseNames[i], rate(period.changes[i], period.allUses));
    }
    return object;
}

/** The stored fields as the JSON export writes them: a repeated key once, with the array of its
 * values in body order (read by the collector's own decoder, which keeps them all). */
QJsonObject fieldsObject(const std::string& fieldsJson)
{
    // If the stored text does not decode, the result is an empty object, so one unreadable row
    // does not stop the rest of an export.
    std::vector<FormItem> items;
    QJsonObject object;
    if (!decodeFieldsJson(fieldsJson, &items))
        return object;
    for (const KeyValues& key : valuesByKey(items)) {
        // A key that occurs once is a plain string and a repeated one an array, so readers must
        // accept both. For the fields a=1, b=2, a=3 the result is "a": ["1","3"] and "b": "2".
        if (key.values.size() == 1) {
            object.insert(qs(key.key), qs(key.values.front()));
            continue;
        }
        QJsonArray values;
        for (const std::string_view value : key.values)
            values.append(qs(value));
        object.insert(qs(key.key), values);
    }
    return object;
}

// One stored report in full. The time is given twice, as UTC text for people and as the raw
// milliseconds for sorting or calculating.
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
    object.insert(QStringLiteral("fields"), fieldsObject(row.fieldsJson));
    return object;
}

} // namespace

// Builds the overview: one row per day with its counts by type, then the totals and the
// collector's own counters.
std::string overviewJson(const OverviewData& data, const DashboardFilter& filter)
{
    QJsonObject object;
    object.insert(QStringLiteral("filter"), filterJson(filter));
    QJsonArray types;
    for (const std::string& type : data.types)
        types.append(qs(type));
    // The extra label goes last, after the named types. The days' counts carry no type names, so
    // position is all that ties a count to its label, and the order here must not change on its
    // own.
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
    object.insert(QStringLiteral("reportsCompared"), integer(data.reportsCompared));
    object.insert(QStringLiteral("reportsInPrevious"), integer(data.reportsInPrevious));
    // When no report was ever received, the stored time means nothing; null keeps it from being
    // shown as a real date.
    object.insert(QStringLiteral("lastReceivedAt"),
                  data.anyReport ? QJsonValue(qs(formatUtc(data.lastReceivedMs))) : QJsonValue());
    object.insert(QStringLiteral("lastReceivedType"),
                  data.anyReport ? QJsonValue(qs(data.lastReceivedType)) : QJsonValue());
    object.insert(QStringLiteral("quarantined"), integer(data.quarantined));
    // Null means the counter was not recorded, while 0 means it was recorded and nothing happened.
    // Both counters hang on the same flag.
    object.insert(QStringLiteral("repeatsDropped"),
                  data.counters.recorded ? integer(data.counters.repeatsDropped) : QJsonValue());
    object.insert(QStringLiteral("busyAnswers"),
                  data.counters.recorded ? integer(data.counters.busyAnswers) : QJsonValue());
    return text(object);
}

// Builds the products answer: totals per product, the trend series, and the breakdown by host
// version. Several lists in the data hold indexes into data.products, so they are only valid
// together with that same, unreordered list.
std::string productsJson(const ProductsData& data, const DashboardFilter& filter)
{
    QJsonObject object;
    object.insert(QStringLiteral("filter"), filterJson(filter));
    QJsonArray products;
    for (const ProductsData::Product& product : data.products) {
        // The product's counts over the full range sit directly in the row, while "compared" and
        // "previous" are nested objects of the same shape. Growth has to be worked out from those
        // two, as the full range may include a day that is not whole.
        QJsonObject row = countsJson(product.counts);
        row.insert(QStringLiteral("productId"), qs(product.productId));
        row.insert(QStringLiteral("name"), qs(product.name));
        row.insert(QStringLiteral("compared"), countsJson(product.compared));
        row.insert(QStringLiteral("previous"), countsJson(product.previous));
        products.append(row);
    }
    object.insert(QStringLiteral("products"), products);
    object.insert(QStringLiteral("productsCut"), data.productsCut);
    object.insert(QStringLiteral("belowMin"),
                  integer(static_cast<std::int64_t>(data.belowMinVolume)));
    QJsonArray trendProducts;
    // Each entry is used as an unchecked index into data.products, so whoever fills the data must
    // keep it in range.
    for (size_t index : data.trendProducts)
        trendProducts.append(qs(data.products[index].productId));
    object.insert(QStringLiteral("trendProducts"), trendProducts);
    QJsonArray periods;
    for (const ProductsData::Period& period : data.periods) {
        QJsonObject row;
        row.insert(QStringLiteral("start"), qs(dayText(period.start)));
        QJsonArray counts;
        // These objects name no product, so their order has to be kept as the query delivered it.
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
        // version.product is a position in data.products; the id is written instead, so the row
        // can be read alone.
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
        row.insert(QStringLiteral("comparedReports"), integer(version.comparedReports));
        row.insert(QStringLiteral("comparedOpen"), integer(version.comparedOpens));
        row.insert(QStringLiteral("previousReports"), integer(version.previousReports));
        row.insert(QStringLiteral("previousOpen"), integer(version.previousOpens));
        hostVersions.append(row);
    }
    object.insert(QStringLiteral("hostVersions"), hostVersions);
    QJsonArray versionPeriods;
    // Walks two lists by one index: versionPeriods holds only numbers and takes its start day from
    // data.periods, so it must not be longer than that list.
    for (size_t i = 0; i < data.versionPeriods.size(); ++i) {
        QJsonObject row;
        row.insert(QStringLiteral("start"), qs(dayText(data.periods[i].start)));
        QJsonArray perReport;
        // The pair is opens first, reports second: 6 opens in 4 reports give 1.5. A version
        // without reports in the period gives null, which a chart can leave as a gap instead of
        // drawing a drop to zero.
        for (const auto& opensAndReports : data.versionPeriods[i])
            perReport.append(rate(opensAndReports.first, opensAndReports.second));
        row.insert(QStringLiteral("opensPerReport"), perReport);
        versionPeriods.append(row);
    }
    object.insert(QStringLiteral("versionPeriods"), versionPeriods);
    return text(object);
}

// Builds the templates answer. Rising, falling and trend lists are indexes into data.templates and
// are written as names, in their given order; the period rows combine the text change counters
// with uses per template.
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
        row.insert(QStringLiteral("comparedUses"), integer(entry.comparedUses));
        // Signed difference between two equally measured spans: 30 compared uses after 40 previous
        // ones give -10. It leaves out "uses", which covers the whole range and could include an
        // unfinished day.
        row.insert(QStringLiteral("growth"), integer(entry.comparedUses - entry.previousUses));
        // Infinity (new in the range) and not-a-number have no JSON form: null.
        row.insert(QStringLiteral("againstAll"), std::isfinite(entry.againstVolume)
                                                     ? QJsonValue(entry.againstVolume)
                                                     : QJsonValue());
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
    QJsonArray falling;
    for (size_t index : data.fallingTemplates)
        falling.append(qs(data.templates[index].name));
    object.insert(QStringLiteral("fallingTemplates"), falling);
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
        // Has its own key because changesJson has already put the period's total under "uses";
        // writing the array there would replace that total.
        row.insert(QStringLiteral("templateUses"), uses);
        periods.append(row);
    }
    object.insert(QStringLiteral("periods"), periods);
    object.insert(QStringLiteral("total"), changesJson(data.total));
    QJsonArray hostVersions;
    for (const TemplatesData::HostVersion& version : data.hostVersions) {
        QJsonObject row;
        row.insert(QStringLiteral("hostVersion"), qs(version.version));
        row.insert(QStringLiteral("reports"), integer(version.reports));
        row.insert(QStringLiteral("uses"), integer(version.uses));
        row.insert(QStringLiteral("usesPerReport"), rate(version.uses, version.reports));
        row.insert(QStringLiteral("comparedReports"), integer(version.comparedReports));
        row.insert(QStringLiteral("comparedUses"), integer(version.comparedUses));
        row.insert(QStringLiteral("previousReports"), integer(version.previousReports));
        row.insert(QStringLiteral("previousUses"), integer(version.previousUses));
        hostVersions.append(row);
    }
    object.insert(QStringLiteral("hostVersions"), hostVersions);
    QJsonArray versions;
    for (const TemplatesData::VersionRow& version : data.versions) {
        QJsonObject row;
        // version.hostVersion is an index into data.hostVersions, not a version text. The row is
        // looked up because it supplies both the version's name and the report count to divide by.
        const TemplatesData::HostVersion& host = data.hostVersions[version.hostVersion];
        row.insert(QStringLiteral("hostVersion"), qs(host.version));
        row.insert(QStringLiteral("name"), qs(data.templates[version.templateRow].name));
        row.insert(QStringLiteral("uses"), integer(version.uses));
        // The row itself has only uses, so the denominator is all reports of that host version: 5
        // uses in 20 reports give 0.25.
        row.insert(QStringLiteral("usesPerReport"), rate(version.uses, host.reports));
        versions.append(row);
    }
    object.insert(QStringLiteral("versions"), versions);
    object.insert(QStringLiteral("versionsCut"), data.versionsCut);
    return text(object);
}

// One product's own answer. Unlike in productsJson, the totals lie at the top level of the
// document, next to "filter", "periods" and the rest.
std::string productJson(const ProductData& data, const DashboardFilter& filter)
{
    // Starts from the counts object and adds to it, so this has to come before the other inserts.
    QJsonObject object = countsJson(data.counts);
    object.insert(QStringLiteral("filter"), filterJson(filter));
    object.insert(QStringLiteral("productId"), qs(data.productId));
    object.insert(QStringLiteral("name"), qs(data.name));
    object.insert(QStringLiteral("reported"), data.reported);
    object.insert(QStringLiteral("compared"), countsJson(data.compared));
    object.insert(QStringLiteral("previous"), countsJson(data.previous));
    QJsonArray periods;
    for (const ProductData::Period& period : data.periods) {
        QJsonObject row = countsJson(period.counts);
        row.insert(QStringLiteral("start"), qs(dayText(period.start)));
        periods.append(row);
    }
    object.insert(QStringLiteral("periods"), periods);
    QJsonArray versions;
    for (const ProductData::VersionRow& version : data.versions) {
        QJsonObject row = countsJson(version.counts);
        row.insert(QStringLiteral("hostVersion"), qs(version.hostVersion));
        // The counter's position is looked up by its field name, so this keeps working if the
        // counter table is reordered, but not if "open" is renamed there.
        row.insert(QStringLiteral("opensPerReport"),
                   rate(version.counts.values[productCounter("open")], version.counts.reports));
        versions.append(row);
    }
    object.insert(QStringLiteral("versions"), versions);
    return text(object);
}

// One template's own answer, with uses per report for each period and each host version.
std::string templateJson(const TemplateData& data, const DashboardFilter& filter)
{
    QJsonObject object;
    object.insert(QStringLiteral("filter"), filterJson(filter));
    object.insert(QStringLiteral("name"), qs(data.name));
    object.insert(QStringLiteral("reported"), data.reported);
    object.insert(QStringLiteral("uses"), integer(data.uses));
    object.insert(QStringLiteral("comparedUses"), integer(data.comparedUses));
    object.insert(QStringLiteral("previousUses"), integer(data.previousUses));
    QJsonArray periods;
    for (const TemplateData::Period& period : data.periods) {
        QJsonObject row;
        row.insert(QStringLiteral("start"), qs(dayText(period.start)));
        row.insert(QStringLiteral("uses"), integer(period.uses));
        row.insert(QStringLiteral("reports"), integer(period.reports));
        // With no uses in 8 reports this is 0, and with no reports at all it is null, so a reader
        // can tell an unused template from a period without data.
        row.insert(QStringLiteral("usesPerReport"), rate(period.uses, period.reports));
        periods.append(row);
    }
    object.insert(QStringLiteral("periods"), periods);
    QJsonArray versions;
    for (const TemplateData::VersionRow& version : data.versions) {
        QJsonObject row;
        row.insert(QStringLiteral("hostVersion"), qs(version.hostVersion));
        row.insert(QStringLiteral("uses"), integer(version.uses));
        row.insert(QStringLiteral("reports"), integer(version.reports));
        row.insert(QStringLiteral("usesPerReport"), rate(version.uses, version.reports));
        versions.append(row);
    }
    object.insert(QStringLiteral("versions"), versions);
    return text(object);
}

// Exports the rows handed in, in their order, with no sign of whether more exist. An empty list
// still gives "reports" as an empty array. The whole text is built in memory, so its size grows
// with the number of rows.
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

// The error answer has a single key and no "filter", so a reader can tell it from the data answers
// by "error". It sets only the body; the HTTP status is up to the caller.
std::string problemJson(const std::string& message)
{
    QJsonObject object;
    object.insert(QStringLiteral("error"), qs(message));
    return text(object);
}

} // namespace OrbelCollector
