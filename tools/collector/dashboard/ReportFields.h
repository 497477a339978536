#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_REPORTFIELDS_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_REPORTFIELDS_H

#include "dashboard/ReportTypes.h"
#include "format/FormItem.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace OrbelCollector {

// What a status report's items say, read by the table of ReportTypes.h. A repeated key (which
// the library never sends) counts with its last value.

/** One product of a "recommend" report: its product[i][...] items. */
struct ProductItem
{
    std::string productId;
    std::string name;
    ProductCounterValues counts{};
};

/** One template[NAME] item of a "titleCredits" report. */
struct TemplateUse
{
    std::string name;
    std::int64_t uses = 0;
};

/** The products of a "recommend" report, in index order; entries without a productID are left
 * out. */
std::vector<ProductItem> productItems(const std::vector<FormItem>& fields);

/** The template uses of a "titleCredits" report, in name order. */
std::vector<TemplateUse> templateUses(const std::vector<FormItem>& fields);

TextChangeValues textChanges(const std::vector<FormItem>& fields);

/**
 * A counter as the library writes it (a non-negative int in decimal, as QString::toInt reads
 * it). Anything else counts 0: report contents are untrusted, and a sum must never overflow.
 */
std::int64_t counterValue(std::string_view text);

} // namespace OrbelCollector

#endif
