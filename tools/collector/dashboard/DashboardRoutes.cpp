#include "dashboard/DashboardRoutes.h"

#include "BasePath.h"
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
#include "format/ExportFormats.h"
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
// Where signing out leads; with the cookie's path (DashboardAccess.cpp), what a path prefix for
// the whole site would change.
const char* const kSignInPath = "/login";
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
        , m_access(std::make_shared<const DashboardAccess>(options.token, options.metricsToken))
        , m_pool(options.databaseLocation)
        // Where every request answers 403 nothing reads the roll-ups, so none are made.
        , m_rollups(m_pool, !options.token.empty() || options.loopbackListener, options.timeZone,
                    options.rollupPace)
    {
    }

    using Lease = ConnectionPool::Lease;

    /** Who sent @p request, as the trusted proxies tell it. */
    Visitor visitorOf(const HttpRequest& request) const
    {
        return Visitor{request.header("Authorization"), request.header("Cookie"),
                       m_options.trustedProxies.clientAddress(request)};
    }

    /** Whether the cookie may go out with "Secure": the browser reached us over TLS. */
    bool secureCookie(const HttpRequest& request) const
    {
        return m_options.trustedProxies.cameOverTls(request);
    }

    /** False (with the answer written) when the request may not see the dashboard. */
    bool admit(const HttpRequest& request, HttpResponse& response)
    {
        setCommonHeaders(response, true);
        const Admission admission = admitRequest(*access(), m_throttle, m_options.loopbackListener,
                                                 visitorOf(request), AccessScope::Dashboard);
        if (admission.admitted())
            return true;
        if (admission.status == 401)
            response.setHeader("WWW-Authenticate", "Bearer realm=\"orbel-dashboard\"");
        refuse(request, response, admission);
        return false;
    }

    void refuse(const HttpRequest& request, HttpResponse& response,
                const Admission& admission) const
    {
        refuse(request, response, admission.status, admission.message);
        if (admission.retryAfterSeconds > 0)
            response.setHeader("Retry-After", std::to_string(admission.retryAfterSeconds));
    }

    void refuse(const HttpRequest& request, HttpResponse& response, int status,
                const std::string& message) const
    {
        const std::string& base = m_options.basePath;
        response.status = status;
        if (isApiPath(request.path))
            response.setContent(
                problemJson(message.empty() ? "a dashboard token is needed" : message), kJson);
        else if (status == 401 || status == 429)
            response.setContent(loginPage(message, returnPathOf(request), base), kHtml);
        else
            response.setContent(problemPage("Not available", message, base), kHtml);
    }

    /** A passing condition of the store: 503 with Retry-After, the reason in the log only. */
    void unavailable(const HttpRequest& request, HttpResponse& response, const std::string& what,
                     const std::string& error) const
    {
        logWarning("dashboard: " + what + ": " + error);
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
    bool filterOf(const HttpRequest& request, HttpResponse& response,
                  const RollupProgress& progress, DashboardFilter* filter) const
    {
        std::string problem;
        const std::shared_ptr<const TimeZone> zone = TimeZone::named(progress.timeZone, &problem);
        if (!zone) {
            unavailable(request, response, "the roll-ups' time zone", problem);
            return false;
        }
        const auto param = [&request](const char* name) { return request.param(name); };
        if (parseDashboardFilter(param, zone, m_options.clock(), filter, &problem))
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

    void replaceTokens(const std::string& token, const std::string& metricsToken)
    {
        std::lock_guard<std::mutex> lock(m_accessMutex);
        // The same token keeps its sessions, so that the browsers signed in stay signed in; a
        // new one signs every browser out, as whoever held the old one may have been the reason.
        const bool sameToken
            = token.empty() ? !m_access->needsToken() : m_access->tokenMatches(token);
        const bool sameMetricsToken = metricsToken.empty()
                                          ? !m_access->hasMetricsToken()
                                          : m_access->metricsTokenMatches(metricsToken);
        if (sameToken && sameMetricsToken)
            return;
        m_access = std::make_shared<const DashboardAccess>(
            token, metricsToken, sameToken ? m_access->sessions() : nullptr);
        if (!sameToken)
            logLine("reload: a new dashboard token; every browser signs in again");
    }

    SignInThrottle& throttle() { return m_throttle; }

    const DashboardOptions& options() const { return m_options; }

private:
    const DashboardOptions m_options;
    mutable std::mutex m_accessMutex;
    std::shared_ptr<const DashboardAccess> m_access;
    SignInThrottle m_throttle;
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
    {"/product", pageAnswer<ProductData, queryProduct, productPage>},
    {"/template", pageAnswer<TemplateData, queryTemplate, templatePage>},
    {"/api/overview", apiAnswer<OverviewData, queryOverview, overviewJson>},
    {"/api/products", apiAnswer<ProductsData, queryProducts, productsJson>},
    {"/api/templates", apiAnswer<TemplatesData, queryTemplates, templatesJson>},
    {"/api/reports", apiAnswer<Reports, queryNewestReports, reportsJson>},
    {"/api/product", apiAnswer<ProductData, queryProduct, productJson>},
    {"/api/template", apiAnswer<TemplateData, queryTemplate, templateJson>},
};

/** A page or API answer: admitted, filtered, on a connection whose roll-ups are current. */
Handler dataRoute(const std::shared_ptr<Dashboard>& dashboard, Render render,
                  const PageContext& context)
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
        if (!dashboard->filterOf(request, response, progress, &filter))
            return;
        PageContext pageContext = context;
        pageContext.countedReports = progress.counted;
        pageContext.pendingReports = progress.pending;
        Answer answer;
        std::string error;
        if (!render(*database, filter, pageContext, &answer, &error)) {
            database.discard();
            dashboard->unavailable(request, response, "a query failed", error);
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
        if (!dashboard->filterOf(request, response, rollups, &filter))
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
            dashboard->unavailable(request, response, "the export failed", boundsError);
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
                    logError("dashboard: the export failed: " + error);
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
            dashboard->refuse(request, response, 400, "no such table");
            return;
        }
        RollupProgress rollups;
        Dashboard::Lease database = dashboard->freshConnection(request, response, &rollups);
        if (!database)
            return;
        DashboardFilter filter;
        if (!dashboard->filterOf(request, response, rollups, &filter))
            return;
        std::string csv;
        std::string error;
        if (!summaryTableCsv(*database, table, filter, request.param("sort"), &csv, &error)) {
            database.discard();
            dashboard->unavailable(request, response, "a query failed", error);
            return;
        }
        // The table id is one of the fixed names above, so the file name needs no quoting.
        response.setHeader("Content-Disposition", "attachment; filename=\"" + table + ".csv\"");
        response.setContent(csv, "text/csv; charset=utf-8");
    };
}

/** The sign-in form's POST: a session for the token, each wrong one counted against its address. */
Handler signInRoute(const std::shared_ptr<Dashboard>& dashboard)
{
    return [dashboard](const HttpRequest& request, HttpResponse& response) {
        setCommonHeaders(response, true);
        const std::string& base = dashboard->options().basePath;
        const auto access = dashboard->access();
        // The form carries the page asked for; only a path on this site is followed.
        const std::string next = safeReturnPath(
            request.hasParam("next") ? request.param("next") : formField(request.body, "next"));
        if (!access->needsToken()) {
            response.status = 303;
            response.setHeader("Location", underBasePath(base, next));
            return;
        }
        const std::string address = dashboard->options().trustedProxies.clientAddress(request);
        SignInThrottle& throttle = dashboard->throttle();
        Admission refused;
        const int wait = throttle.secondsToWait(address);
        if (wait > 0)
            refused = waitBeforeTrying(wait);
        // The token is checked and dropped here; it is never logged nor echoed.
        else if (!access->tokenMatches(formField(request.body, "token")))
            refused = refuseWrongToken(throttle, address, "sign-in form");
        if (!refused.admitted()) {
            response.status = refused.status;
            if (refused.retryAfterSeconds > 0)
                response.setHeader("Retry-After", std::to_string(refused.retryAfterSeconds));
            const std::string message
                = refused.message.empty() ? "That is not the dashboard token." : refused.message;
            response.setContent(loginPage(message, next, base), kHtml);
            return;
        }
        throttle.succeeded(address);
        response.status = 303;
        response.setHeader("Location", underBasePath(base, next));
        response.setHeader("Set-Cookie", access->openSession(dashboard->secureCookie(request),
                                                             cookiePathOf(base)));
    };
}

/**
 * Signing out needs no admission: it ends the session its cookie names, if any, here and in
 * every browser that holds a copy of it.
 */
Handler signOutRoute(const std::shared_ptr<Dashboard>& dashboard)
{
    return [dashboard](const HttpRequest& request, HttpResponse& response) {
        setCommonHeaders(response, true);
        const std::string& base = dashboard->options().basePath;
        dashboard->access()->closeSession(request.header("Cookie"));
        response.status = 303;
        response.setHeader("Location", underBasePath(base, kSignInPath));
        response.setHeader("Set-Cookie", DashboardAccess::clearedSessionCookie(
                                             dashboard->secureCookie(request), cookiePathOf(base)));
    };
}

} // namespace

ReplaceDashboardTokens registerDashboardRoutes(HttpServer& server, const DashboardOptions& options)
{
    auto dashboard = std::make_shared<Dashboard>(options);
    PageContext context;
    context.charts = true;
    context.basePath = options.basePath;
    const std::string base = options.basePath;

    for (const auto& route : kDataRoutes)
        server.blockingRoute("GET", exactPath(route.path),
                             timed(route.path, dataRoute(dashboard, route.render, context)));
    server.blockingRoute("GET", exactPath("/api/export.csv"),
                         timed("/api/export.csv", exportRoute(dashboard, true)));
    server.blockingRoute("GET", exactPath("/api/export.jsonl"),
                         timed("/api/export.jsonl", exportRoute(dashboard, false)));

    server.blockingRoute("GET", exactPath("/api/table.csv"),
                         timed("/api/table.csv", summaryCsvRoute(dashboard)));

    // The form is the only way in with the token: an address that carried it would leave it
    // in the browser's history, a proxy's log and the next page's Referer.
    server.blockingRoute(
        "GET", exactPath("/login"), [base](const HttpRequest& request, HttpResponse& response) {
            setCommonHeaders(response, true);
            if (request.hasParam("token")) {
                response.status = 400;
                response.setContent(
                    loginPage("The token goes into this form, never into the address.", "/", base),
                    kHtml);
                return;
            }
            response.setContent(
                loginPage(std::string(), safeReturnPath(request.param("next")), base), kHtml);
        });
    server.blockingRoute("POST", exactPath("/login"), signInRoute(dashboard));
    server.blockingRoute("POST", exactPath("/logout"), signOutRoute(dashboard));
    server.blockingRoute("GET", exactPath("/metrics"),
                         [dashboard](const HttpRequest& request, HttpResponse& response) {
                             setCommonHeaders(response, true);
                             writeAnswer(metricsAnswer(*dashboard->access(), dashboard->throttle(),
                                                       dashboard->options().loopbackListener,
                                                       dashboard->visitorOf(request),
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
    return [dashboard](const std::string& token, const std::string& metricsToken) {
        dashboard->replaceTokens(token, metricsToken);
    };
}

} // namespace OrbelCollector
