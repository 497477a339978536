#include "dashboard/DashboardRoutes.h"

#include "ConsoleLog.h"
#include "dashboard/ConnectionPool.h"
#include "dashboard/DashboardAccess.h"
#include "dashboard/DashboardAdmission.h"
#include "dashboard/DashboardQueries.h"
#include "dashboard/Favicon.h"
#include "dashboard/HtmlPages.h"
#include "dashboard/JsonApi.h"
#include "dashboard/MetricsRoute.h"
#include "dashboard/ReturnPath.h"
#include "dashboard/RollupUpdater.h"
#include "dashboard/StaticAssets.h"
#include "dashboard/SummaryCsv.h"
#include "export/Export.h"
#include "http/HttpServer.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace OrbelCollector {

namespace {

const char* const kContentSecurityPolicy
    = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
constexpr int kExportPageRows = 1000;
const char* const kHtml = "text/html; charset=utf-8";
const char* const kJson = "application/json";

/** Where a sign-in for this request returns: the page asked for, never an API address. */
std::string returnPathOf(const HttpRequest& request)
{
    return request.method == "GET" ? safeReturnPath(request.target) : std::string("/");
}

void setCommonHeaders(HttpResponse& response, bool data)
{
    response.setHeader("Content-Security-Policy", kContentSecurityPolicy);
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.setHeader("Referrer-Policy", "no-referrer");
    response.setHeader("X-Frame-Options", "DENY");
    response.setHeader("Cache-Control", data ? "no-store" : "max-age=3600");
}

/** The login form's field @p name, from its URL-encoded body. */
std::string formField(const std::string& body, const std::string& name)
{
    for (const auto& field : decodeQuery(body))
        if (field.first == name)
            return field.second;
    return std::string();
}

bool isApiPath(const std::string& path)
{
    return path.rfind("/api/", 0) == 0;
}

void writeAnswer(const PlainAnswer& answer, HttpResponse& response)
{
    response.status = answer.status;
    for (const auto& header : answer.headers)
        response.setHeader(header.first, header.second);
    response.setContent(answer.body, answer.contentType);
}

/** Everything the routes share; it lives as long as the server's handlers that hold it. */
class Dashboard
{
public:
    explicit Dashboard(const DashboardOptions& options)
        : m_options(options)
        , m_access(std::make_shared<const DashboardAccess>(options.token))
        , m_pool(options.databaseLocation)
        // Where every request answers 403 nothing reads the roll-ups, so none are made.
        , m_rollups(m_pool, !options.token.empty() || options.loopbackListener, options.timeZone,
                    options.rollupPace)
    {
    }

    using Lease = ConnectionPool::Lease;

    /** False (with the answer written) when the request may not see the dashboard. */
    bool admit(const HttpRequest& request, HttpResponse& response) const
    {
        setCommonHeaders(response, true);
        const Admission admission
            = admitRequest(*access(), m_options.loopbackListener, request.header("Authorization"),
                           request.header("Cookie"));
        if (admission.admitted())
            return true;
        if (admission.status == 401)
            response.setHeader("WWW-Authenticate", "Bearer realm=\"orbel-dashboard\"");
        refuse(request, response, admission.status, admission.message);
        return false;
    }

    static void refuse(const HttpRequest& request, HttpResponse& response, int status,
                       const std::string& message)
    {
        response.status = status;
        if (isApiPath(request.path))
            response.setContent(
                problemJson(message.empty() ? "a dashboard token is needed" : message), kJson);
        else if (status == 401)
            response.setContent(loginPage(message, returnPathOf(request)), kHtml);
        else
            response.setContent(problemPage("Not available", message), kHtml);
    }

    /** A passing condition of the store: 503 with Retry-After, the reason in the log only. */
    static void unavailable(const HttpRequest& request, HttpResponse& response,
                            const std::string& what, const std::string& error)
    {
        logLine("dashboard: " + what + ": " + error);
        collectorMetrics().unavailableFor(UnavailableCause::DashboardStore).add();
        refuse(request, response, 503, "The store cannot be read just now.");
        response.setHeader("Retry-After", "5");
    }

    /**
     * A connection whose roll-ups hold every report stored so far, or as many as a request may
     * add itself (@p progress, when set, says how many are still to count); empty on failure
     * (answered).
     */
    Lease freshConnection(const HttpRequest& request, HttpResponse& response,
                          RollupProgress* progress = nullptr)
    {
        RollupProgress ignored;
        Lease lease = m_pool.take();
        std::string error;
        if (!lease) {
            error = m_pool.lastOpenError();
        } else {
            if (m_rollups.catchUpForRequest(*lease, progress ? progress : &ignored, &error))
                return lease;
            lease.discard();
        }
        unavailable(request, response, "the store cannot be read", error);
        return Lease(&m_pool, nullptr);
    }

    /**
     * The request's filter, its days those of the roll-ups' zone (@p progress says which, as
     * freshConnection() read it); false when answered (400, or 503 for a zone not known here).
     */
    static bool filterOf(const HttpRequest& request, HttpResponse& response,
                         const RollupProgress& progress, DashboardFilter* filter)
    {
        std::string problem;
        const std::shared_ptr<const TimeZone> zone = TimeZone::named(progress.timeZone, &problem);
        if (!zone) {
            unavailable(request, response, "the roll-ups' time zone", problem);
            return false;
        }
        const auto param = [&request](const char* name) { return request.param(name); };
        // The report list and the exports show reports, not sums, so today's belong in them.
        const bool listing = request.path == "/reports" || request.path == "/api/reports"
                             || request.path.rfind("/api/export.", 0) == 0;
        if (parseDashboardFilter(param, zone, nowMs(), filter, &problem, listing))
            return true;
        refuse(request, response, 400, problem);
        return false;
    }

    /** Who may read it now; a reloaded token replaces it while requests hold the old one. */
    std::shared_ptr<const DashboardAccess> access() const
    {
        std::lock_guard<std::mutex> lock(m_accessMutex);
        return m_access;
    }

    void replaceToken(const std::string& token)
    {
        auto fresh = std::make_shared<const DashboardAccess>(token);
        std::lock_guard<std::mutex> lock(m_accessMutex);
        // The same token keeps its access, so that the browsers signed in stay signed in.
        if (!m_access->tokenMatches(token) || m_access->needsToken() != fresh->needsToken())
            m_access = std::move(fresh);
    }

    const DashboardOptions& options() const { return m_options; }

private:
    const DashboardOptions m_options;
    mutable std::mutex m_accessMutex;
    std::shared_ptr<const DashboardAccess> m_access;
    ConnectionPool m_pool; // before the updater, whose thread takes connections from it
    RollupUpdater m_rollups;
};

using Handler = HttpServer::BlockingHandler;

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
    return [dashboard, render, context](const HttpRequest& request, HttpResponse& response) {
        if (!dashboard->admit(request, response))
            return;
        // The connection first: the filter's days are those of the zone the roll-ups hold.
        RollupProgress progress;
        Dashboard::Lease database = dashboard->freshConnection(request, response, &progress);
        if (!database)
            return;
        DashboardFilter filter;
        if (!Dashboard::filterOf(request, response, progress, &filter))
            return;
        PageContext pageContext = context;
        pageContext.countedReports = progress.counted;
        pageContext.pendingReports = progress.pending;
        Answer answer;
        std::string error;
        if (!render(*database, filter, pageContext, &answer, &error)) {
            database.discard();
            Dashboard::unavailable(request, response, "a query failed", error);
            return;
        }
        response.setContent(answer.body, answer.contentType);
    };
}

/** The filtered reports, oldest first, streamed a page at a time in one of the export formats. */
Handler exportRoute(const std::shared_ptr<Dashboard>& dashboard, bool csv)
{
    return [dashboard, csv](const HttpRequest& request, HttpResponse& response) {
        if (!dashboard->admit(request, response))
            return;
        RollupProgress rollups;
        auto database = std::make_shared<Dashboard::Lease>(
            dashboard->freshConnection(request, response, &rollups));
        if (!*database)
            return;
        DashboardFilter filter;
        if (!Dashboard::filterOf(request, response, rollups, &filter))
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
        response.setHeader("Content-Disposition", csv ? "attachment; filename=\"reports.csv\""
                                                      : "attachment; filename=\"reports.jsonl\"");
        response.setStream(
            [database, progress, filter, csv](std::string* chunk, bool* last) {
                if (!progress->started) {
                    progress->started = true;
                    if (csv)
                        *chunk = exportCsvHeader();
                }
                std::vector<StoredReport> rows;
                std::string error;
                if (!queryReportsAfter(**database, filter, progress->lastId, progress->finalId,
                                       kExportPageRows, &rows, &error)) {
                    logLine("dashboard: the export failed: " + error);
                    return false;
                }
                for (const StoredReport& row : rows) {
                    *chunk += csv ? exportCsvRow(row) : exportJsonLine(row);
                    progress->lastId = row.id;
                }
                *last = rows.size() < static_cast<size_t>(kExportPageRows);
                return true;
            },
            csv ? "text/csv; charset=utf-8" : "application/x-ndjson");
    };
}

/**
 * @p handler with its time observed in the route's latency histogram; for an export, until its
 * first rows are ready to stream (the rest goes at the client's pace as much as ours).
 */
Handler timed(const char* route, Handler handler)
{
    Histogram& latency = collectorMetrics().dashboardRoute(route);
    return [&latency, handler = std::move(handler)](const HttpRequest& request,
                                                    HttpResponse& response) {
        const ScopedTimer timer(latency);
        handler(request, response);
    };
}

/** One page's summary table as CSV, for the same filter as the page. */
Handler summaryCsvRoute(const std::shared_ptr<Dashboard>& dashboard)
{
    return [dashboard](const HttpRequest& request, HttpResponse& response) {
        if (!dashboard->admit(request, response))
            return;
        const std::string table = request.param("table");
        if (!isSummaryTable(table)) {
            Dashboard::refuse(request, response, 400, "no such table");
            return;
        }
        RollupProgress rollups;
        Dashboard::Lease database = dashboard->freshConnection(request, response, &rollups);
        if (!database)
            return;
        DashboardFilter filter;
        if (!Dashboard::filterOf(request, response, rollups, &filter))
            return;
        std::string csv;
        std::string error;
        if (!summaryTableCsv(*database, table, filter, &csv, &error)) {
            database.discard();
            Dashboard::unavailable(request, response, "a query failed", error);
            return;
        }
        // The table id is one of the fixed names above, so the file name needs no quoting.
        response.setHeader("Content-Disposition", "attachment; filename=\"" + table + ".csv\"");
        response.setContent(csv, "text/csv; charset=utf-8");
    };
}

} // namespace

ReplaceDashboardToken registerDashboardRoutes(HttpServer& server, const DashboardOptions& options)
{
    auto dashboard = std::make_shared<Dashboard>(options);
    PageContext context;
    context.charts = true;

    for (const auto& route : kDataRoutes)
        server.blockingRoute("GET", exactPath(route.path),
                             timed(route.path, dataRoute(dashboard, route.render, context)));
    server.blockingRoute("GET", exactPath("/api/export.csv"),
                         timed("/api/export.csv", exportRoute(dashboard, true)));
    server.blockingRoute("GET", exactPath("/api/export.jsonl"),
                         timed("/api/export.jsonl", exportRoute(dashboard, false)));

    server.blockingRoute("GET", exactPath("/api/table.csv"),
                         timed("/api/table.csv", summaryCsvRoute(dashboard)));

    // "/login?token=..." is the sign-in address the collector prints: it sets the session
    // cookie and sends the browser on, so the token leaves the address bar at once.
    server.blockingRoute(
        "GET", exactPath("/login"),
        [dashboard](const HttpRequest& request, HttpResponse& response) {
            setCommonHeaders(response, true);
            const auto access = dashboard->access();
            if (request.hasParam("token") && access->needsToken()) {
                if (access->tokenMatches(request.param("token"))) {
                    response.status = 303;
                    response.setHeader("Location", "/");
                    response.setHeader("Set-Cookie",
                                       access->sessionCookie(dashboard->options().tls));
                    return;
                }
                response.status = 401;
                response.setContent(loginPage("That is not the dashboard token.", "/"), kHtml);
                return;
            }
            response.setContent(loginPage(std::string(), safeReturnPath(request.param("next"))),
                                kHtml);
        });
    server.blockingRoute(
        "POST", exactPath("/login"),
        [dashboard](const HttpRequest& request, HttpResponse& response) {
            setCommonHeaders(response, true);
            const auto access = dashboard->access();
            // The form carries the page asked for; only a path on this site is followed.
            const std::string next = safeReturnPath(
                request.hasParam("next") ? request.param("next") : formField(request.body, "next"));
            if (!access->needsToken()) {
                response.status = 303;
                response.setHeader("Location", next);
                return;
            }
            // The token is checked and dropped here; it is never logged nor echoed.
            if (!access->tokenMatches(formField(request.body, "token"))) {
                response.status = 401;
                response.setContent(loginPage("That is not the dashboard token.", next), kHtml);
                return;
            }
            response.status = 303;
            response.setHeader("Location", next);
            response.setHeader("Set-Cookie", access->sessionCookie(dashboard->options().tls));
        });

    // Signing out needs no admission: it only clears this browser's cookie.
    server.blockingRoute(
        "POST", exactPath("/logout"), [dashboard](const HttpRequest&, HttpResponse& response) {
            setCommonHeaders(response, true);
            response.status = 303;
            response.setHeader("Location", "/login");
            response.setHeader("Set-Cookie",
                               DashboardAccess::clearedSessionCookie(dashboard->options().tls));
        });
    server.blockingRoute(
        "GET", exactPath("/metrics"),
        [dashboard](const HttpRequest& request, HttpResponse& response) {
            setCommonHeaders(response, true);
            writeAnswer(metricsAnswer(*dashboard->access(), dashboard->options().loopbackListener,
                                      request.header("Authorization"), request.header("Cookie"),
                                      collectorMetrics()),
                        response);
        });

    const auto asset = [](const char* body, const char* type) {
        return [body, type](const HttpRequest&, HttpResponse& response) {
            setCommonHeaders(response, false);
            response.setContent(body, type);
        };
    };
    server.blockingRoute("GET", exactPath("/static/dashboard.js"),
                         asset(kDashboardScript, "text/javascript; charset=utf-8"));
    server.blockingRoute("GET", exactPath("/static/dashboard.css"),
                         asset(kDashboardStyle, "text/css; charset=utf-8"));
    server.blockingRoute("GET", exactPath("/static/chart.min.js"),
                         asset(kChartJs, "text/javascript; charset=utf-8"));
    server.blockingRoute("GET", exactPath("/favicon.ico"),
                         [](const HttpRequest&, HttpResponse& response) {
                             setCommonHeaders(response, false);
                             const std::string& icon = faviconIco();
                             response.setContent(icon, "image/x-icon");
                         });
    return [dashboard](const std::string& token) { dashboard->replaceToken(token); };
}

} // namespace OrbelCollector
