#include "dashboard/DashboardRoutes.h"

#include "dashboard/DashboardAccess.h"
#include "dashboard/DashboardQueries.h"
#include "dashboard/HtmlPages.h"
#include "dashboard/JsonApi.h"
#include "dashboard/Rollup.h"
#include "dashboard/StaticAssets.h"
#include "export/Export.h"
#include "store/Database.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace OrbelCollector {

namespace {

const char* const kContentSecurityPolicy
    = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
constexpr int kExportPageRows = 1000;
constexpr size_t kIdleConnections = 4;
// A request adds at most this many batches itself (about 150 ms); a larger backlog, as when the
// dashboard first meets a full store, is left to the background catch-up.
constexpr int kRequestRollupBatches = 8;
constexpr auto kBackgroundRollupInterval = std::chrono::seconds(5);

std::int64_t todayUtcDay()
{
    return utcDayOfMs(nowMs());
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

/** Everything the routes share; it lives as long as the server's handlers that hold it. */
class Dashboard
{
public:
    explicit Dashboard(const DashboardOptions& options)
        : m_options(options)
        , m_access(options.token)
        , m_chartJs(chartJsSource())
    {
        m_rollupThread = std::thread([this] { rollUpInBackground(); });
    }

    ~Dashboard()
    {
        {
            std::lock_guard<std::mutex> lock(m_stopMutex);
            m_stopping = true;
        }
        m_stopped.notify_all();
        m_rollupThread.join();
    }

    /** A connection of the pool, handed back when the lease ends. */
    class Lease
    {
    public:
        Lease(Dashboard* owner, std::unique_ptr<Database> database)
            : m_owner(owner)
            , m_database(std::move(database))
        {
        }
        Lease(Lease&&) = default;
        ~Lease()
        {
            if (m_database)
                m_owner->giveBack(std::move(m_database));
        }
        Database* operator->() const { return m_database.get(); }
        Database& operator*() const { return *m_database; }
        explicit operator bool() const { return m_database != nullptr; }
        void discard() { m_database.reset(); }

    private:
        Dashboard* m_owner;
        std::unique_ptr<Database> m_database;
    };

    bool charts() const { return !m_chartJs.empty(); }
    const std::string& chartJs() const { return m_chartJs; }

    /** False (with the answer written) when the request may not see the dashboard. */
    bool admit(const httplib::Request& request, httplib::Response& response) const
    {
        setCommonHeaders(response, true);
        if (!m_access.needsToken() && !m_options.loopbackListener) {
            refuse(
                request, response, 403,
                "The dashboard needs --dashboard-token-file on a listener that is not loopback.");
            return false;
        }
        if (m_access.admits(request.get_header_value("Authorization"),
                            request.get_header_value("Cookie")))
            return true;
        response.set_header("WWW-Authenticate", "Bearer realm=\"orbel-dashboard\"");
        refuse(request, response, 401, std::string());
        return false;
    }

    static void refuse(const httplib::Request& request, httplib::Response& response, int status,
                       const std::string& message)
    {
        response.status = status;
        if (isApiPath(request.path))
            response.set_content(
                problemJson(message.empty() ? "a dashboard token is needed" : message),
                "application/json");
        else if (status == 401)
            response.set_content(loginPage(message), "text/html; charset=utf-8");
        else
            response.set_content(problemPage("Not available", message), "text/html; charset=utf-8");
    }

    /** A connection whose roll-ups hold every report stored so far; empty on failure (answered). */
    Lease freshConnection(const httplib::Request& request, httplib::Response& response)
    {
        Lease lease = take();
        std::string error;
        if (!lease) {
            error = m_lastOpenError;
        } else {
            std::lock_guard<std::mutex> lock(m_rollupMutex);
            if (catchUpRollups(*lease, &error, nullptr, kRequestRollupBatches))
                return lease;
            lease.discard();
        }
        std::fprintf(stderr, "dashboard: the store cannot be read: %s\n", error.c_str());
        refuse(request, response, 503, "The store cannot be read just now.");
        response.set_header("Retry-After", "5");
        return Lease(this, nullptr);
    }

    bool filterOf(const httplib::Request& request, httplib::Response& response,
                  DashboardFilter* filter) const
    {
        std::string problem;
        const auto param = [&request](const char* name) { return request.get_param_value(name); };
        if (parseDashboardFilter(param, todayUtcDay(), filter, &problem))
            return true;
        refuse(request, response, 400, problem);
        return false;
    }

    const DashboardAccess& access() const { return m_access; }
    const DashboardOptions& options() const { return m_options; }

private:
    static std::string chartJsSource()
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

    /** Keeps the roll-ups current between requests, one batch at a time so no page waits long. */
    void rollUpInBackground()
    {
        std::unique_lock<std::mutex> stopLock(m_stopMutex);
        while (!m_stopping) {
            stopLock.unlock();
            for (bool more = true; more && !stopping();) {
                Lease lease = take();
                if (!lease)
                    break;
                std::string error;
                std::int64_t added = 0;
                std::lock_guard<std::mutex> lock(m_rollupMutex);
                if (!catchUpRollups(*lease, &error, &added, 1)) {
                    std::fprintf(stderr, "dashboard: the roll-up failed: %s\n", error.c_str());
                    lease.discard();
                    break;
                }
                more = added > 0;
            }
            stopLock.lock();
            m_stopped.wait_for(stopLock, kBackgroundRollupInterval, [this] { return m_stopping; });
        }
    }

    bool stopping()
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        return m_stopping;
    }

    Lease take()
    {
        {
            std::lock_guard<std::mutex> lock(m_poolMutex);
            if (!m_idle.empty()) {
                std::unique_ptr<Database> database = std::move(m_idle.back());
                m_idle.pop_back();
                return Lease(this, std::move(database));
            }
        }
        std::string error;
        std::unique_ptr<Database> database = openDatabase(m_options.databaseLocation, &error);
        if (!database) {
            std::lock_guard<std::mutex> lock(m_poolMutex);
            m_lastOpenError = error;
        }
        return Lease(this, std::move(database));
    }

    void giveBack(std::unique_ptr<Database> database)
    {
        std::lock_guard<std::mutex> lock(m_poolMutex);
        if (m_idle.size() < kIdleConnections)
            m_idle.push_back(std::move(database));
    }

    const DashboardOptions m_options;
    const DashboardAccess m_access;
    const std::string m_chartJs;
    std::mutex m_poolMutex;
    std::vector<std::unique_ptr<Database>> m_idle;
    std::string m_lastOpenError;
    std::mutex m_rollupMutex;
    std::mutex m_stopMutex;
    std::condition_variable m_stopped;
    bool m_stopping = false;
    std::thread m_rollupThread; // started by the constructor, joined by the destructor
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

/** A page or API answer: admitted, filtered, on a connection whose roll-ups are current. */
template <typename Render> Handler dataRoute(std::shared_ptr<Dashboard> dashboard, Render render)
{
    return [dashboard, render](const httplib::Request& request, httplib::Response& response) {
        if (!dashboard->admit(request, response))
            return;
        DashboardFilter filter;
        if (!dashboard->filterOf(request, response, &filter))
            return;
        Dashboard::Lease database = dashboard->freshConnection(request, response);
        if (!database)
            return;
        std::string error;
        if (!render(*database, filter, response, &error)) {
            std::fprintf(stderr, "dashboard: a query failed: %s\n", error.c_str());
            database.discard();
            Dashboard::refuse(request, response, 503, "The store cannot be read just now.");
            response.set_header("Retry-After", "5");
        }
    };
}

const char* const kHtml = "text/html; charset=utf-8";
const char* const kJson = "application/json";

/** The filtered reports, oldest first, streamed a page at a time in one of the export formats. */
Handler exportRoute(std::shared_ptr<Dashboard> dashboard, bool csv)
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
            std::fprintf(stderr, "dashboard: the export failed: %s\n", boundsError.c_str());
            Dashboard::refuse(request, response, 503, "The store cannot be read just now.");
            response.set_header("Retry-After", "5");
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
                    std::fprintf(stderr, "dashboard: the export failed: %s\n", error.c_str());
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

} // namespace

void registerDashboardRoutes(httplib::Server& server, const DashboardOptions& options)
{
    auto dashboard = std::make_shared<Dashboard>(options);
    PageContext context;
    context.charts = dashboard->charts();

    server.Get("/",
               dataRoute(dashboard, [context](Database& db, const DashboardFilter& f,
                                              httplib::Response& response, std::string* error) {
                   OverviewData data;
                   if (!queryOverview(db, f, &data, error))
                       return false;
                   response.set_content(overviewPage(data, f, context), kHtml);
                   return true;
               }));
    server.Get("/products",
               dataRoute(dashboard, [context](Database& db, const DashboardFilter& f,
                                              httplib::Response& response, std::string* error) {
                   ProductsData data;
                   if (!queryProducts(db, f, &data, error))
                       return false;
                   response.set_content(productsPage(data, f, context), kHtml);
                   return true;
               }));
    server.Get("/templates",
               dataRoute(dashboard, [context](Database& db, const DashboardFilter& f,
                                              httplib::Response& response, std::string* error) {
                   TemplatesData data;
                   if (!queryTemplates(db, f, &data, error))
                       return false;
                   response.set_content(templatesPage(data, f, context), kHtml);
                   return true;
               }));
    server.Get("/reports",
               dataRoute(dashboard, [context](Database& db, const DashboardFilter& f,
                                              httplib::Response& response, std::string* error) {
                   std::vector<StoredReport> rows;
                   if (!queryNewestReports(db, f, &rows, error))
                       return false;
                   response.set_content(reportsPage(rows, f, context), kHtml);
                   return true;
               }));

    server.Get("/api/overview",
               dataRoute(dashboard, [](Database& db, const DashboardFilter& f,
                                       httplib::Response& response, std::string* error) {
                   OverviewData data;
                   if (!queryOverview(db, f, &data, error))
                       return false;
                   response.set_content(overviewJson(data, f), kJson);
                   return true;
               }));
    server.Get("/api/products",
               dataRoute(dashboard, [](Database& db, const DashboardFilter& f,
                                       httplib::Response& response, std::string* error) {
                   ProductsData data;
                   if (!queryProducts(db, f, &data, error))
                       return false;
                   response.set_content(productsJson(data, f), kJson);
                   return true;
               }));
    server.Get("/api/templates",
               dataRoute(dashboard, [](Database& db, const DashboardFilter& f,
                                       httplib::Response& response, std::string* error) {
                   TemplatesData data;
                   if (!queryTemplates(db, f, &data, error))
                       return false;
                   response.set_content(templatesJson(data, f), kJson);
                   return true;
               }));
    server.Get("/api/reports",
               dataRoute(dashboard, [](Database& db, const DashboardFilter& f,
                                       httplib::Response& response, std::string* error) {
                   std::vector<StoredReport> rows;
                   if (!queryNewestReports(db, f, &rows, error))
                       return false;
                   response.set_content(reportsJson(rows, f), kJson);
                   return true;
               }));
    server.Get("/api/export.csv", exportRoute(dashboard, true));
    server.Get("/api/export.jsonl", exportRoute(dashboard, false));

    server.Get("/login", [dashboard](const httplib::Request&, httplib::Response& response) {
        setCommonHeaders(response, true);
        response.set_content(loginPage(std::string()), kHtml);
    });
    server.Post("/login",
                [dashboard](const httplib::Request& request, httplib::Response& response) {
                    setCommonHeaders(response, true);
                    if (!dashboard->access().needsToken()) {
                        response.status = 303;
                        response.set_header("Location", "/");
                        return;
                    }
                    // The token is checked and dropped here; it is never logged nor echoed.
                    if (!dashboard->access().tokenMatches(request.get_param_value("token"))) {
                        response.status = 401;
                        response.set_content(loginPage("That is not the dashboard token."), kHtml);
                        return;
                    }
                    response.status = 303;
                    response.set_header("Location", "/");
                    response.set_header(
                        "Set-Cookie", dashboard->access().sessionCookie(dashboard->options().tls));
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
