#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_HTMLPAGES_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_HTMLPAGES_H

#include "dashboard/DashboardFilter.h"
#include "dashboard/DashboardQueries.h"
#include "dashboard/ItemQueries.h"

#include <string>
#include <vector>

namespace OrbelCollector {

// The pages, rendered on the server: every table is complete without script, and the script
// only draws charts from the numbers in those tables. Every value from the store goes through
// htmlEscape, whatever it is.

/** @p text with & < > " ' as character references, safe in element text and quoted attributes. */
std::string htmlEscape(const std::string& text);

struct PageContext
{
    bool charts = false;  // Chart.js is there to be served
    std::string basePath; // what every address of the pages starts with ("" or "/orbel")
    // The roll-ups' progress: while reports are pending, the pages say how far they have come.
    std::int64_t countedReports = 0;
    std::int64_t pendingReports = 0;
};

std::string overviewPage(const OverviewData& data, const DashboardFilter& filter,
                         const PageContext& context);
std::string productsPage(const ProductsData& data, const DashboardFilter& filter,
                         const PageContext& context);
std::string templatesPage(const TemplatesData& data, const DashboardFilter& filter,
                          const PageContext& context);
/** One product's or template's own page: the filter's pick alone, reached from its tables. */
std::string productPage(const ProductData& data, const DashboardFilter& filter,
                        const PageContext& context);
std::string templatePage(const TemplateData& data, const DashboardFilter& filter,
                         const PageContext& context);
std::string reportsPage(const std::vector<StoredReport>& rows, const DashboardFilter& filter,
                        const PageContext& context);
/** The sign-in form; @p next (a same-site path, already checked) is where it returns to. */
std::string loginPage(const std::string& message, const std::string& next,
                      const std::string& basePath = std::string());
std::string problemPage(const std::string& title, const std::string& message,
                        const std::string& basePath = std::string());

/** "1,234,567": digits in groups of three, as people read them. */
std::string groupedNumber(std::int64_t value);

/** "25.0%" for 1 in 4; "-" when there is nothing to divide by. */
std::string percentText(std::int64_t numerator, std::int64_t denominator);

} // namespace OrbelCollector

#endif
