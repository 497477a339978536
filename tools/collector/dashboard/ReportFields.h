#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_REPORTFIELDS_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_REPORTFIELDS_H

#include <cstdint>
#include <string>
#include <vector>

class QJsonObject;

namespace OrbelCollector {

/** One product of a "recommend" report: its product[i][...] items. */
struct ProductItem
{
    std::string productId;
    std::string name;
    std::int64_t downloaded = 0;
    std::int64_t opens = 0;
    std::int64_t buynow = 0;
};

/** One template[NAME] item of a "titleCredits" report. */
struct TemplateUse
{
    std::string name;
    std::int64_t uses = 0;
};

/** The four change counters of a "titleCredits" report. */
struct TextChanges
{
    std::int64_t mainTitle = 0;
    std::int64_t author = 0;
    std::int64_t dateTime = 0;
    std::int64_t creditsThanks = 0;
};

/** The products of a "recommend" report, in index order; entries without a productID are left out.
 */
std::vector<ProductItem> productItems(const QJsonObject& fields);

/** The template uses of a "titleCredits" report, in key order. */
std::vector<TemplateUse> templateUses(const QJsonObject& fields);

TextChanges textChanges(const QJsonObject& fields);

/**
 * A counter as the library writes it (a non-negative int in decimal). Anything else counts 0:
 * report contents are untrusted, and a sum must never overflow.
 */
std::int64_t counterValue(const QJsonObject& fields, const char* key);

} // namespace OrbelCollector

#endif
