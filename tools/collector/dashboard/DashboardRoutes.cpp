#include "dashboard/DashboardRoutes.h"

#include "ConsoleLog.h"
#include "dashboard/ConnectionPool.h"
#include "dashboard/DashboardAccess.h"
#include "dashboard/DashboardAdmission.h"
#include "dashboard/DashboardQueries.h"
#include "dashboard/HtmlPages.h"
#include "dashboard/JsonApi.h"
#include "dashboard/ReturnPath.h"
#include "dashboard/RollupUpdater.h"
#include "dashboard/StaticAssets.h"
#include "dashboard/SummaryCsv.h"
#include "export/Export.h"

#include <httplib.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace OrbelCollector {

namespace {

const char* const kContentSecurityPolicy
    = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
constexpr int kExportPageRows = 1000;
const char* const kHtml = "text/html; charset=utf-8";
const char* const kJson = "application/json";

std::int64_t todayUtcDay()
{
    return utcDayOfMs(nowMs());
}

/** Where a sign-in for this request returns: the page asked for, never an API address. */
std::string returnPathOf(const httplib::Request& request)
{
    return request.method == "GET" ? safeReturnPath(request.target) : std::string("/");
}

void setCommonHeaders(httplib::Response& response, bool data)
{
    response.set_header("Content-Security-Policy", kContentSecurityPolicy);
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Cache-Control", data ? "no-store" : "max-age=3600");
}

bool isApiPath(const std::string& path)
{
    return path.rfind("/api/", 0) == 0;
}

std::string chartJsSource()
{
#ifdef ORBEL_CHARTJS_PATH
    std::string source;
    if (FILE* file = std::fopen(ORBEL_CHARTJS_PATH, "rb")) {
        char buffer[65536];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            source.append(buffer, got);
        std::fclose(file);
    }
    return source;
#else
    return std::string();
#endif
}

/** Everything the routes share; it lives as long as the server's handlers that hold it. */
class Dashboard
{
public:
    explicit Dashboard(const DashboardOptions& options)
        : m_options(options)
        , m_access(options.token)
        , m_chartJs(chartJsSource())
        , m_pool(options.databaseLocation)
        , m_rollups(m_pool)
    {
    }

    using Lease = ConnectionPool::Lease;

    bool charts() const { return !m_chartJs.empty(); }
    const std::string& chartJs() const { return m_chartJs; }

    /** False (with the answer written) when the request may not see the dashboard. */
    bool admit(const httplib::Request& request, httplib::Response& response) const
    {
        setCommonHeaders(response, true);
        const Admission admission = admitRequest(m_access, m_options.loopbackListener,
                                                 request.get_header_value("Authorization"),
                                                 request.get_header_value("Cookie"));
        if (admission.admitted())
            return true;
        if (admission.status == 401)
            response.set_header("WWW-Authenticate", "Bearer realm=\"orbel-dashboard\"");
        refuse(request, response, admission.status, admission.message);
        return false;
    }

    static void refuse(const httplib::Request& request, httplib::Response& response, int status,
                       const std::string& message)
    {
        response.status = status;
        if (isApiPath(request.path))
            response.set_content(
                problemJson(message.empty() ? "a dashboard token is needed" : message), kJson);
        else if (status == 401)
            response.set_content(loginPage(message, returnPathOf(request)), kHtml);
        else
            response.set_content(problemPage("Not available", message), kHtml);
    }

    /** A passing condition of the store: 503 with Retry-After, the reason in the log only. */
    static void unavailable(const httplib::Request& request, httplib::Response& response,
                            const std::string& what, const std::string& error)
    {
        logLine("dashboard: " + what + ": " + error);
        refuse(request, response, 503, "The store cannot be read just now.");
        response.set_header("Retry-After", "5");
    }

    /** A connection whose roll-ups hold every report stored so far; empty on failure (answered). */
    Lease freshConnection(const httplib::Request& request, httplib::Response& response)
    {
        Lease lease = m_pool.take();
        std::string error;
        if (!lease) {
            error = m_pool.lastOpenError();
        } else {
            if (m_rollups.catchUpForRequest(*lease, &error))
                return lease;
            lease.discard();
        }
        unavailable(request, response, "the store cannot be read", error);
        return Lease(&m_pool, nullptr);
    }

    bool filterOf(const httplib::Request& request, httplib::Response& response,
                  DashboardFilter* filter) const
    {
        std::string problem;
        const auto param = [&request](const char* name) { return request.get_param_value(name); };
        // The report list and the exports show reports, not sums, so today's belong in them.
        const bool listing = request.path == "/reports" || request.path == "/api/reports"
                             || request.path.rfind("/api/export.", 0) == 0;
        if (parseDashboardFilter(param, todayUtcDay(), filter, &problem, listing))
            return true;
        refuse(request, response, 400, problem);
        return false;
    }

    const DashboardAccess& access() const { return m_access; }
    const DashboardOptions& options() const { return m_options; }

private:
    const DashboardOptions m_options;
    const DashboardAccess m_access;
    const std::string m_chartJs;
    ConnectionPool m_pool; // before the updater, whose thread takes connections from it
    RollupUpdater m_rollups;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

/** A page or API answer, before it is written to the response. */
struct Answer
{
    std::string body;
    const char* contentType = kHtml;
};

using Render = bool (*)(Database& db, const DashboardFilter& filter, const PageContext& context,
                        Answer* answer, std::string* error);

template <typename Data>
using Query = bool (*)(Database& db, const DashboardFilter& filter, Data* data, std::string* error);

template <typename Data, Query<Data> query,
          std::string (*page)(const Data&, const DashboardFilter&, const PageContext&)>
bool pageAnswer(Database& db, const DashboardFilter& filter, const PageContext& context,
                Answer* answer, std::string* error)
{
    Data data;
    if (!query(db, filter, &data, error))
        return false;
    answer->body = page(data, filter, context);
    answer->contentType = kHtml;
    return true;
}

template <typename Data, Query<Data> query,
          std::string (*json)(const Data&, const DashboardFilter&)>
bool apiAnswer(Database& db, const DashboardFilter& filter, const PageContext&, Answer* answer,
               std::string* error)
{
    Data data;
    if (!query(db, filter, &data, error))
        return false;
    answer->body = json(data, filter);
    answer->contentType = kJson;
    return true;
}

using Reports = std::vector<StoredReport>;

/** Every page and API answer: what it reads, and how it is written. */
const struct
{
    const char* path;
    Render render;
} kDataRoutes[] = {
    {"/", pageAnswer<OverviewData, queryOverview, overviewPage>},
    {"/products", pageAnswer<ProductsData, queryProducts, productsPage>},
    {"/templates", pageAnswer<TemplatesData, queryTemplates, templatesPage>},
    {"/reports", pageAnswer<Reports, queryNewestReports, reportsPage>},
    {"/api/overview", apiAnswer<OverviewData, queryOverview, overviewJson>},
    {"/api/products", apiAnswer<ProductsData, queryProducts, productsJson>},
    {"/api/templates", apiAnswer<TemplatesData, queryTemplates, templatesJson>},
    {"/api/reports", apiAnswer<Reports, queryNewestReports, reportsJson>},
};

/** A page or API answer: admitted, filtered, on a connection whose roll-ups are current. */
Handler dataRoute(const std::shared_ptr<Dashboard>& dashboard, Render render, PageContext context)
{
    return
        [dashboard, render, context](const httplib::Request& request, httplib::Response& response) {
            if (!dashboard->admit(request, response))
                return;
            DashboardFilter filter;
            if (!dashboard->filterOf(request, response, &filter))
                return;
            Dashboard::Lease database = dashboard->freshConnection(request, response);
            if (!database)
                return;
            Answer answer;
            std::string error;
            if (!render(*database, filter, context, &answer, &error)) {
                database.discard();
                Dashboard::unavailable(request, response, "a query failed", error);
                return;
            }
            response.set_content(answer.body, answer.contentType);
        };
}

/** The filtered reports, oldest first, streamed a page at a time in one of the export formats. */
Handler exportRoute(const std::shared_ptr<Dashboard>& dashboard, bool csv)
{
    return [dashboard, csv](const httplib::Request& request, httplib::Response& response) {
        if (!dashboard->admit(request, response))
            return;
        DashboardFilter filter;
        if (!dashboard->filterOf(request, response, &filter))
            return;
        auto database
            = std::make_shared<Dashboard::Lease>(dashboard->freshConnection(request, response));
        if (!*database)
            return;
        struct Progress
        {
            std::int64_t lastId = 0;
            std::int64_t finalId = -1;
            bool started = false;
        };
        auto progress = std::make_shared<Progress>();
        std::string boundsError;
        std::int64_t firstId = 0;
        if (!reportIdBounds(**database, filter, &firstId, &progress->finalId, &boundsError)) {
            Dashboard::unavailable(request, response, "the export failed", boundsError);
            return;
        }
        progress->lastId = firstId - 1;
        response.set_header("Content-Disposition", csv ? "attachment; filename=\"reports.csv\""
                                                       : "attachment; filename=\"reports.jsonl\"");
        response.set_chunked_content_provider(
            csv ? "text/csv; charset=utf-8" : "application/x-ndjson",
            [database, progress, filter, csv](size_t, httplib::DataSink& sink) {
                std::string chunk;
                if (!progress->started) {
                    progress->started = true;
                    if (csv)
                        chunk = exportCsvHeader();
                }
                std::vector<StoredReport> rows;
                std::string error;
                if (!queryReportsAfter(**database, filter, progress->lastId, progress->finalId,
                                       kExportPageRows, &rows, &error)) {
                    logLine("dashboard: the export failed: " + error);
                    return false;
                }
                for (const StoredReport& row : rows) {
                    chunk += csv ? exportCsvRow(row) : exportJsonLine(row);
                    progress->lastId = row.id;
                }
                const bool last = rows.size() < static_cast<size_t>(kExportPageRows);
                if (!chunk.empty() && !sink.write(chunk.data(), chunk.size()))
                    return false;
                if (last)
                    sink.done();
                return true;
            });
    };
}

/** One page's summary table as CSV, for the same filter as the page. */
Handler summaryCsvRoute(const std::shared_ptr<Dashboard>& dashboard)
{
    return [dashboard](const httplib::Request& request, httplib::Response& response) {
        if (!dashboard->admit(request, response))
            return;
        const std::string table = request.get_param_value("table");
        if (!isSummaryTable(table)) {
            Dashboard::refuse(request, response, 400, "no such table");
            return;
        }
        DashboardFilter filter;
        if (!dashboard->filterOf(request, response, &filter))
            return;
        Dashboard::Lease database = dashboard->freshConnection(request, response);
        if (!database)
            return;
        std::string csv;
        std::string error;
        if (!summaryTableCsv(*database, table, filter, &csv, &error)) {
            database.discard();
            Dashboard::unavailable(request, response, "a query failed", error);
            return;
        }
        // The table id is one of the fixed names above, so the file name needs no quoting.
        response.set_header("Content-Disposition", "attachment; filename=\"" + table + ".csv\"");
        response.set_content(csv, "text/csv; charset=utf-8");
    };
}

} // namespace

void registerDashboardRoutes(httplib::Server& server, const DashboardOptions& options)
{
    auto dashboard = std::make_shared<Dashboard>(options);
    PageContext context;
    context.charts = dashboard->charts();

    for (const auto& route : kDataRoutes)
        server.Get(route.path, dataRoute(dashboard, route.render, context));
    server.Get("/api/export.csv", exportRoute(dashboard, true));
    server.Get("/api/export.jsonl", exportRoute(dashboard, false));

    server.Get("/api/table.csv", summaryCsvRoute(dashboard));
    server.Get("/login", [dashboard](const httplib::Request& request, httplib::Response& response) {
        setCommonHeaders(response, true);
        response.set_content(
            loginPage(std::string(), safeReturnPath(request.get_param_value("next"))), kHtml);
    });
    server.Post(
        "/login", [dashboard](const httplib::Request& request, httplib::Response& response) {
            setCommonHeaders(response, true);
            const std::string next = safeReturnPath(request.get_param_value("next"));
            if (!dashboard->access().needsToken()) {
                response.status = 303;
                response.set_header("Location", next);
                return;
            }
            // The token is checked and dropped here; it is never logged nor echoed.
            if (!dashboard->access().tokenMatches(request.get_param_value("token"))) {
                response.status = 401;
                response.set_content(loginPage("That is not the dashboard token.", next), kHtml);
                return;
            }
            response.status = 303;
            response.set_header("Location", next);
            response.set_header("Set-Cookie",
                                dashboard->access().sessionCookie(dashboard->options().tls));
        });

    const auto asset = [](const char* body, const char* type) {
        return [body, type](const httplib::Request&, httplib::Response& response) {
            setCommonHeaders(response, false);
            response.set_content(body, type);
        };
    };
    server.Get("/static/dashboard.js", asset(kDashboardScript, "text/javascript; charset=utf-8"));
    server.Get("/static/dashboard.css", asset(kDashboardStyle, "text/css; charset=utf-8"));
    server.Get("/static/chart.min.js",
               [dashboard](const httplib::Request&, httplib::Response& response) {
                   setCommonHeaders(response, false);
                   if (!dashboard->charts()) {
                       response.status = 404;
                       return;
                   }
                   response.set_content(dashboard->chartJs(), "text/javascript; charset=utf-8");
               });
}

} // namespace OrbelCollector
