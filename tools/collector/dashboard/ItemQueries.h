#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_ITEMQUERIES_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_ITEMQUERIES_H

#include "dashboard/DashboardQueries.h"

#include <cstdint>
#include <string>
#include <vector>

namespace OrbelCollector {

// One product or one template alone (the filter's pick): its series over the range and its
// host versions, read from the same roll-ups as the Products and Templates pages.

struct ProductData
{
    std::string productId;
    std::string name;
    bool reported = false; // in the range or the one before
    ProductCounts counts;
    ProductCounts compared; // over the range's whole days
    ProductCounts previous;
    struct Period
    {
        std::int64_t start = 0;
        ProductCounts counts;
    };
    std::vector<Period> periods; // every period of the range
    struct VersionRow
    {
        std::string hostVersion;
        ProductCounts counts;
    };
    std::vector<VersionRow> versions; // most reports first
};

struct TemplateData
{
    std::string name;
    bool reported = false;
    std::int64_t uses = 0;
    std::int64_t comparedUses = 0;
    std::int64_t previousUses = 0;
    /** Uses, and the "titleCredits" reports (with or without this template) they are per. */
    struct Period
    {
        std::int64_t start = 0;
        std::int64_t uses = 0;
        std::int64_t reports = 0;
    };
    std::vector<Period> periods;
    struct VersionRow
    {
        std::string hostVersion;
        std::int64_t uses = 0;
        std::int64_t reports = 0;
    };
    std::vector<VersionRow> versions; // most reports first
};

bool queryProduct(Database& db, const DashboardFilter& filter, ProductData* data,
                  std::string* error);
bool queryTemplate(Database& db, const DashboardFilter& filter, TemplateData* data,
                   std::string* error);

} // namespace OrbelCollector

#endif
