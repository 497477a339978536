#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDQUERIES_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDQUERIES_H

#include "dashboard/DashboardFilter.h"
#include "dashboard/ReportTypes.h"
#include "dashboard/VolumeChange.h"
#include "store/Database.h"
#include "store/Store.h"

#include <cstdint>
#include <string>
#include <vector>

namespace OrbelCollector {

// What each page shows, read from the roll-ups (and, for the report list, the reports table).
// Pages and the JSON API render the same structures, so they always agree.

/** What the ingesting server answered without storing a report, over the filter's days. */
struct ServerCounters
{
    bool recorded = false;
    std::int64_t repeatsDropped = 0;
    std::int64_t busyAnswers = 0; // 503s answered
};

struct OverviewData
{
    std::vector<std::string> types; // columns, most reports first
    bool otherTypes = false;        // the last column sums the types beyond the first few
    struct Day
    {
        std::int64_t day = 0;
        std::vector<std::int64_t> counts; // one per column
        std::int64_t total = 0;
    };
    std::vector<Day> days; // every day of the range, oldest first
    std::int64_t reportsInRange = 0;
    std::int64_t reportsCompared = 0; // of the range's whole days (DashboardFilter::comparedToDay)
    std::int64_t reportsInPrevious = 0; // the same number of days just before the range
    bool anyReport = false;
    std::int64_t lastReceivedMs = 0;
    std::string lastReceivedType;
    std::int64_t quarantined = 0;
    ServerCounters counters;
};

/** The sums of a product's counters (in the order of kProductCounters) and its reports. */
struct ProductCounts
{
    ProductCounterValues values{};
    std::int64_t reports = 0;
};

struct ProductsData
{
    struct Product
    {
        std::string productId;
        std::string name;
        ProductCounts counts;
        ProductCounts compared; // over the range's whole days, which the changes compare
        ProductCounts previous; // over the same number of days just before the range
    };
    std::vector<Product> products; // most opens first
    bool productsCut = false;
    size_t belowMinVolume = 0; // products left out for fewer opens than the filter's min
    struct Period
    {
        std::int64_t start = 0;
        std::vector<ProductCounts> counts; // one per entry of trendProducts
    };
    std::vector<size_t> trendProducts; // indexes into products
    std::vector<Period> periods;       // every period of the range
    struct VersionRow
    {
        std::string hostVersion;
        size_t product = 0; // index into products
        ProductCounts counts;
    };
    std::vector<VersionRow> versions;
    bool versionsCut = false;
    /** A host version over all products: its "recommend" reports and the opens they carry. */
    struct HostVersion
    {
        std::string version;
        std::int64_t reports = 0;
        std::int64_t opens = 0;
        std::int64_t comparedReports = 0; // over the range's whole days
        std::int64_t comparedOpens = 0;
        std::int64_t previousReports = 0;
        std::int64_t previousOpens = 0;
    };
    std::vector<HostVersion> hostVersions; // most reports first
    size_t trendVersions = 0;              // the first few of hostVersions get a trend line
    /** Per period, per trend version: opens and reports. */
    std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> versionPeriods;
};

struct TemplatesData
{
    struct Template
    {
        std::string name;
        std::int64_t uses = 0;
        std::int64_t comparedUses = 0; // over the range's whole days, which the changes compare
        std::int64_t previousUses = 0; // over the same number of days just before the range
        double againstVolume = 0;      // its change against all templates' (changeAgainstVolume)
    };
    std::vector<Template> templates; // most used first
    bool templatesCut = false;
    size_t belowMinVolume = 0;          // templates left out for fewer uses than the filter's min
    std::vector<size_t> trendTemplates; // indexes into templates
    /** The most risen and the most fallen against all templates' change (rankAgainstVolume). */
    std::vector<size_t> risingTemplates;               // indexes into templates
    std::vector<std::vector<std::int64_t>> risingUses; // per period, one per rising template
    std::vector<size_t> fallingTemplates;
    std::vector<std::vector<std::int64_t>> fallingUses;
    UseChange allTemplates; // every template's uses over the compared days, and before
    struct Period
    {
        std::int64_t start = 0;
        std::vector<std::int64_t> uses; // one per entry of trendTemplates
        std::int64_t reports = 0;
        std::int64_t allUses = 0;
        TextChangeValues changes{}; // in the order of kTextChangeCounters
    };
    std::vector<Period> periods;
    Period total;
    /** A host version over all templates: its "titleCredits" reports and the uses they carry. */
    struct HostVersion
    {
        std::string version;
        std::int64_t reports = 0;
        std::int64_t uses = 0;
        std::int64_t comparedReports = 0; // over the range's whole days
        std::int64_t comparedUses = 0;
        std::int64_t previousReports = 0;
        std::int64_t previousUses = 0;
    };
    std::vector<HostVersion> hostVersions; // most reports first
    /** One listed template under one host version: its uses, per that version's reports. */
    struct VersionRow
    {
        size_t hostVersion = 0; // index into hostVersions
        size_t templateRow = 0; // index into templates
        std::int64_t uses = 0;
    };
    std::vector<VersionRow> versions; // by host version as hostVersions lists them, then uses
    bool versionsCut = false;
};

constexpr size_t kMaxTypeColumns = 8;
constexpr size_t kMaxTableProducts = 200;
constexpr size_t kMaxTrendSeries = 8;
constexpr size_t kMaxVersionRows = 300;
constexpr size_t kMaxTableTemplates = 200;

bool queryOverview(Database& db, const DashboardFilter& filter, OverviewData* data,
                   std::string* error);
bool queryProducts(Database& db, const DashboardFilter& filter, ProductsData* data,
                   std::string* error);
bool queryTemplates(Database& db, const DashboardFilter& filter, TemplatesData* data,
                    std::string* error);
/** The newest reports the filter selects, newest first, at most filter.limit. */
bool queryNewestReports(Database& db, const DashboardFilter& filter,
                        std::vector<StoredReport>* rows, std::string* error);
/**
 * The ids of the first and the last report received in the filter's range (@p last below
 * @p first when there is none): the export reads the ids between them, page by page, with
 * queryReportsAfter, so each page is a short walk of the primary key.
 */
bool reportIdBounds(Database& db, const DashboardFilter& filter, std::int64_t* first,
                    std::int64_t* last, std::string* error);
/** The reports the filter selects with ids in (@p afterId, @p lastId], oldest first, at most @p
 * limit. */
bool queryReportsAfter(Database& db, const DashboardFilter& filter, std::int64_t afterId,
                       std::int64_t lastId, int limit, std::vector<StoredReport>* rows,
                       std::string* error);

/** The server's own counters; the one place that knows where the ingesting side keeps them. */
ServerCounters readServerCounters(Database& db, const DashboardFilter& filter);

} // namespace OrbelCollector

#endif
