// The dashboard's pages and API against a real store seeded with a known data set, on SQLite and
// on a PostgreSQL server of the tests' own, through a real HTTP server.
#include "collector/EngineTest.h"
#include "dashboard/DashboardRoutes.h"
#include "dashboard/Rollup.h"
#include "support/DashboardSeed.h"
#include "support/DashboardServer.h"
#include "support/DashboardTables.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <thread>

using namespace OrbelCollector;

namespace {

const char* const kToken = "s3cret-token";
const char* const kRange = "from=2026-03-01&to=2026-04-30";

/** Polls @p done until it holds, for as long as a loaded machine may need. */
template <typename Done> bool eventually(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
const char* const kPolicy
    = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

class DashboardApiTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        if (engineMissing())
            return;
        m_db = openTestDatabase();
        ASSERT_TRUE(m_db);
        std::string error;
        ASSERT_TRUE(seedKnownDataSet(*m_db, &error)) << error;
        startServer(kToken, true);
        // The background's first pass counts the seeded reports; until it has, it could count
        // a test's own reports too, however late a loaded machine runs it.
        ASSERT_TRUE(eventually([this] {
            return queryNumber(m_location, "SELECT rolled_up_reports FROM rollup_state")
                   == queryNumber(m_location, "SELECT COUNT(*) FROM reports");
        }));
    }

    void TearDown() override
    {
        m_server.reset();
        m_db.reset();
    }

    void startServer(const std::string& token, bool loopback,
                     const std::string& timeZone = std::string())
    {
        m_server.reset();
        DashboardOptions options;
        options.databaseLocation = m_location;
        options.token = token;
        options.loopbackListener = loopback;
        options.timeZone = timeZone;
        // What a request counts is bounded by batches, not by how loaded the machine is, and
        // the background looks again only when a request wakes it.
        options.rollupPace.requestTimeBudget = std::nullopt;
        options.rollupPace.backgroundInterval = std::chrono::hours(1);
        m_server.reset(new DashboardServer(options));
        ASSERT_GT(m_server->port(), 0);
    }

    httplib::Result get(const std::string& path, const httplib::Headers& headers = bearer())
    {
        httplib::Client client("127.0.0.1", m_server->port());
        return client.Get(path.c_str(), headers);
    }

    static httplib::Headers bearer()
    {
        return {{"Authorization", std::string("Bearer ") + kToken}};
    }

    QJsonObject getJson(const std::string& path)
    {
        const auto result = get(path);
        EXPECT_TRUE(result);
        if (!result)
            return QJsonObject();
        EXPECT_EQ(result->status, 200) << path << ": " << result->body;
        EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
        return QJsonDocument::fromJson(QByteArray::fromStdString(result->body)).object();
    }

    std::unique_ptr<Database> m_db;
    std::unique_ptr<DashboardServer> m_server;
};

std::string text(const QJsonValue& value)
{
    return value.toString().toStdString();
}

TEST_P(DashboardApiTest, OverviewCountsEachDayByTypeAndTheServerFigures)
{
    const QJsonObject overview = getJson(std::string("/api/overview?") + kRange);
    const QJsonArray types = overview["types"].toArray();
    ASSERT_EQ(types.size(), 3);
    EXPECT_EQ(text(types[0]), "recommend");
    EXPECT_EQ(text(types[1]), "titleCredits");
    EXPECT_EQ(text(types[2]), "feedback");
    const QJsonArray days = overview["days"].toArray();
    ASSERT_EQ(days.size(), 61); // every day of March and April
    struct Expected
    {
        int index;
        const char* day;
        std::vector<int> counts;
    };
    for (const Expected& expected : {Expected{1, "2026-03-02", {1, 1, 0}},
                                     {2, "2026-03-03", {1, 0, 0}},
                                     {9, "2026-03-10", {1, 1, 0}},
                                     {31, "2026-04-01", {0, 0, 1}},
                                     {4, "2026-03-05", {0, 0, 0}}}) {
        const QJsonObject day = days[expected.index].toObject();
        EXPECT_EQ(text(day["day"]), expected.day);
        const QJsonArray counts = day["counts"].toArray();
        ASSERT_EQ(counts.size(), 3);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(counts[i].toInt(), expected.counts[i]) << expected.day << " column " << i;
    }
    EXPECT_EQ(overview["reportsInRange"].toInt(), 6);
    EXPECT_EQ(text(overview["lastReceivedAt"]), "2026-04-01T08:00:00.000Z");
    EXPECT_EQ(text(overview["lastReceivedType"]), "feedback");
    EXPECT_EQ(overview["quarantined"].toInt(), 1);
    EXPECT_EQ(overview["repeatsDropped"].toInt(), 3); // February's minute is outside the range
    EXPECT_EQ(overview["busyAnswers"].toInt(), 7);
    const QJsonObject february = getJson("/api/overview?from=2026-02-01&to=2026-02-28");
    EXPECT_EQ(february["repeatsDropped"].toInt(), 5);
    EXPECT_EQ(february["busyAnswers"].toInt(), 7);
    EXPECT_EQ(february["quarantined"].toInt(), 0);

    // The host filters narrow the roll-ups too.
    const QJsonObject narrowed
        = getJson(std::string("/api/overview?") + kRange + "&product=orbel-studio&version=1.1");
    EXPECT_EQ(narrowed["reportsInRange"].toInt(), 3);
    EXPECT_EQ(getJson(std::string("/api/overview?") + kRange + "&type=feedback")["reportsInRange"]
                  .toInt(),
              1);
}

TEST_P(DashboardApiTest, ProductsSumInstallsOpensAndBuyNowByPeriodAndHostVersion)
{
    const QJsonObject products = getJson(std::string("/api/products?") + kRange);
    const QJsonArray list = products["products"].toArray();
    ASSERT_EQ(list.size(), 2);
    const QJsonObject editor = list[0].toObject();
    EXPECT_EQ(text(editor["productId"]), "p-editor");
    EXPECT_EQ(text(editor["name"]), "Editor");
    EXPECT_EQ(editor["downloaded"].toInt(), 2);
    EXPECT_EQ(editor["open"].toInt(), 13);
    EXPECT_EQ(editor["buynow"].toInt(), 4);
    EXPECT_NEAR(editor["buynowPerOpen"].toDouble(), 4.0 / 13.0, 1e-9);
    const QJsonObject hostile = list[1].toObject();
    EXPECT_EQ(text(hostile["name"]), kHostileProductName);
    EXPECT_EQ(hostile["downloaded"].toInt(), 2);
    EXPECT_EQ(hostile["buynowPerOpen"].toDouble(), 0.0);

    const QJsonArray versions = products["versions"].toArray();
    ASSERT_EQ(versions.size(), 3);
    struct Version
    {
        const char* hostVersion;
        const char* productId;
        int downloaded, opens, buynow;
    };
    const Version expected[]
        = {{"1.0", "p-editor", 1, 4, 1}, {"1.0", "p-xss", 2, 2, 0}, {"1.1", "p-editor", 1, 9, 3}};
    for (int i = 0; i < 3; ++i) {
        const QJsonObject row = versions[i].toObject();
        EXPECT_EQ(text(row["hostVersion"]), expected[i].hostVersion);
        EXPECT_EQ(text(row["productId"]), expected[i].productId);
        EXPECT_EQ(row["downloaded"].toInt(), expected[i].downloaded);
        EXPECT_EQ(row["open"].toInt(), expected[i].opens);
        EXPECT_EQ(row["buynow"].toInt(), expected[i].buynow);
    }

    // Opens of p-editor (the first trend series) per period.
    struct Grouped
    {
        const char* group;
        std::vector<std::pair<const char*, int>> periods;
    };
    for (const Grouped& grouped :
         {Grouped{"week",
                  {{"2026-02-23", 0}, {"2026-03-02", 10}, {"2026-03-09", 3}, {"2026-03-16", 0}}},
          Grouped{"month", {{"2026-03-01", 13}, {"2026-04-01", 0}}}}) {
        const QJsonArray periods
            = getJson(std::string("/api/products?") + kRange + "&group=" + grouped.group)["periods"]
                  .toArray();
        for (size_t i = 0; i < grouped.periods.size(); ++i) {
            const QJsonObject period = periods[static_cast<int>(i)].toObject();
            EXPECT_EQ(text(period["start"]), grouped.periods[i].first) << grouped.group;
            EXPECT_EQ(period["counts"].toArray()[0].toObject()["open"].toInt(),
                      grouped.periods[i].second)
                << grouped.group << " " << grouped.periods[i].first;
        }
    }
}

TEST_P(DashboardApiTest, TemplatesRankUsesAndRateTextChangesPerUse)
{
    const QJsonObject templates = getJson(std::string("/api/templates?") + kRange);
    const QJsonArray ranked = templates["templates"].toArray();
    ASSERT_EQ(ranked.size(), 3);
    const std::pair<const char*, int> expected[] = {{"Classic", 4}, {"Minimal", 2}, {"Modern", 1}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(text(ranked[i].toObject()["name"]), expected[i].first);
        EXPECT_EQ(ranked[i].toObject()["uses"].toInt(), expected[i].second);
    }
    const QJsonObject total = templates["total"].toObject();
    EXPECT_EQ(total["reports"].toInt(), 2);
    EXPECT_EQ(total["uses"].toInt(), 7);
    EXPECT_EQ(total["mainTitle"].toInt(), 3);
    EXPECT_EQ(total["author"].toInt(), 2);
    EXPECT_EQ(total["dateTime"].toInt(), 1);
    EXPECT_EQ(total["creditsThanks"].toInt(), 1);
    EXPECT_NEAR(total["mainTitlePerUse"].toDouble(), 3.0 / 7.0, 1e-9);

    const QJsonObject march10 = templates["periods"].toArray()[9].toObject();
    EXPECT_EQ(text(march10["start"]), "2026-03-10");
    const QJsonArray uses = march10["templateUses"].toArray(); // Classic, Minimal, Modern
    EXPECT_EQ(uses[0].toInt(), 1);
    EXPECT_EQ(uses[1].toInt(), 2);
    EXPECT_EQ(uses[2].toInt(), 0);

    // By host version, per "titleCredits" report: 1.0 carried 4 uses in one report, 1.1 three;
    // by major.minor, "1.1" alone is itself.
    for (const char* versions : {"exact", "minor"}) {
        const QJsonObject byVersion
            = getJson(std::string("/api/templates?") + kRange + "&versions=" + versions);
        QStringList hosts;
        for (const QJsonValue row : byVersion["hostVersions"].toArray())
            hosts << row["hostVersion"].toString() + " " + QString::number(row["reports"].toInt())
                         + " " + QString::number(row["usesPerReport"].toDouble());
        EXPECT_EQ(hosts, QStringList({"1.0 1 4", "1.1 1 3"})) << versions;
        QStringList rows;
        for (const QJsonValue row : byVersion["versions"].toArray())
            rows << row["hostVersion"].toString() + " " + row["name"].toString() + " "
                        + QString::number(row["usesPerReport"].toDouble());
        EXPECT_EQ(rows,
                  QStringList({"1.0 Classic 3", "1.0 Modern 1", "1.1 Minimal 2", "1.1 Classic 1"}))
            << versions;
    }
}

// One product or template alone: the same sums as its rows on the Products and Templates pages,
// and nothing of the others.
TEST_P(DashboardApiTest, AProductOrATemplateAlone)
{
    const QJsonObject editor
        = getJson(std::string("/api/product?pick=p-editor&group=month&") + kRange);
    EXPECT_EQ(text(editor["name"]), "Editor");
    EXPECT_EQ(editor["open"].toInt(), 13);
    EXPECT_EQ(editor["reports"].toInt(), 3);
    const QJsonArray months = editor["periods"].toArray();
    ASSERT_EQ(months.size(), 2);
    EXPECT_EQ(months[0].toObject()["buynow"].toInt(), 4);
    EXPECT_EQ(months[1].toObject()["open"].toInt(), 0);
    QStringList versions;
    for (const QJsonValue row : editor["versions"].toArray())
        versions << row["hostVersion"].toString() + " " + QString::number(row["open"].toInt()) + " "
                        + QString::number(row["opensPerReport"].toDouble());
    EXPECT_EQ(versions, QStringList({"1.1 9 4.5", "1.0 4 4"}));

    const QJsonObject classic = getJson(std::string("/api/template?pick=Classic&") + kRange);
    EXPECT_EQ(classic["uses"].toInt(), 4);
    EXPECT_EQ(classic["periods"].toArray()[1].toObject()["usesPerReport"].toDouble(), 3.0);
    EXPECT_EQ(classic["versions"].toArray().size(), 2);

    const QJsonObject nobody = getJson(std::string("/api/product?pick=nobody&") + kRange);
    EXPECT_FALSE(nobody["reported"].toBool());
    EXPECT_EQ(nobody["open"].toInt(), 0);
    EXPECT_TRUE(nobody["versions"].toArray().isEmpty());
}

TEST_P(DashboardApiTest, ReportListFollowsEveryFilterNewestFirst)
{
    struct Case
    {
        std::string query;
        std::vector<int> ids;
    };
    const Case cases[] = {
        {kRange, {6, 5, 4, 3, 2, 1}},
        {std::string(kRange) + "&type=recommend", {4, 3, 1}},
        {std::string(kRange) + "&product=orbel-studio&version=1.0", {2, 1}},
        {std::string(kRange) + "&version=%3D2%2B5", {6}},
        {"from=2026-03-03&to=2026-03-10", {5, 4, 3}},
        {std::string(kRange) + "&limit=2", {6, 5}},
        {std::string(kRange) + "&type=recommend&limit=2", {4, 3}},
        {std::string(kRange) + "&type=nothing-like-this", {}},
    };
    for (const Case& c : cases) {
        const QJsonArray reports = getJson("/api/reports?" + c.query)["reports"].toArray();
        std::vector<int> ids;
        for (const QJsonValue& report : reports)
            ids.push_back(report.toObject()["id"].toInt());
        EXPECT_EQ(ids, c.ids) << c.query;
    }
    const QJsonObject newest
        = getJson(std::string("/api/reports?") + kRange + "&limit=1")["reports"]
              .toArray()[0]
              .toObject();
    EXPECT_EQ(text(newest["receivedAt"]), "2026-04-01T08:00:00.000Z");
    EXPECT_EQ(text(newest["fields"].toObject()["note"]), "a, \"quoted\" note");

    // Reports deleted for their age stay in the daily counts; the list still finds the newest.
    std::string error;
    ASSERT_TRUE(m_db->execute("DELETE FROM reports WHERE id = 6", {}, &error)) << error;
    const QJsonArray afterDelete
        = getJson(std::string("/api/reports?") + kRange + "&limit=1")["reports"].toArray();
    ASSERT_EQ(afterDelete.size(), 1);
    EXPECT_EQ(afterDelete[0].toObject()["id"].toInt(), 5);
}

TEST_P(DashboardApiTest, ExportsWriteTheFilteredRowsAsCsvAndJsonLines)
{
    const auto csv = get(std::string("/api/export.csv?") + kRange + "&type=feedback");
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->status, 200);
    EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv->get_header_value("Content-Disposition"), "attachment; filename=\"reports.csv\"");
    // The version starts with "=", so a spreadsheet gets it as text, not as a formula.
    EXPECT_EQ(csv->body,
              "id,key,received,type,productID,productVersion,fields\r\n"
              "6,\"\",\"2026-04-01T08:00:00.000Z\",\"feedback\",\"other-host\",\"'=2+5\","
              "\"{\"\"note\"\":\"\"a, \\\"\"quoted\\\"\" "
              "note\"\",\"\"productID\"\":\"\"other-host\"\","
              "\"\"productVersion\"\":\"\"=2+5\"\",\"\"type\"\":\"\"feedback\"\"}\"\r\n");

    const auto json = get(std::string("/api/export.jsonl?") + kRange + "&product=orbel-studio");
    ASSERT_TRUE(json);
    EXPECT_EQ(json->status, 200);
    EXPECT_EQ(json->get_header_value("Content-Type"), "application/x-ndjson");
    const QList<QByteArray> lines = QByteArray::fromStdString(json->body).split('\n');
    ASSERT_EQ(lines.size(), 6); // five lines and the empty rest after the last newline
    EXPECT_TRUE(lines.last().isEmpty());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(QJsonDocument::fromJson(lines[i]).object()["id"].toInt(), i + 1); // oldest first
    EXPECT_EQ(
        text(QJsonDocument::fromJson(lines[0]).object()["fields"].toObject()["product[1][name]"]),
        kHostileProductName);

    const auto none = get(std::string("/api/export.jsonl?") + kRange + "&type=nothing");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 200);
    EXPECT_EQ(none->body, "");
}

// A key sent twice (which the library never does) is stored twice; every view shows both values:
// the API and the JSON export as the array of its values, the reports page as two items.
TEST_P(DashboardApiTest, ARepeatedKeyShowsEveryValueInTheListAsInTheExport)
{
    std::string error;
    ASSERT_TRUE(m_db->execute(
        "INSERT INTO reports (idempotency_key, received_at_ms, type, product_id, product_version, "
        "body, fields_json) VALUES (NULL, ?1, 'repeats', '', '', 'type=repeats&b=1&a=2&a=3', ?2)",
        {msAt("2026-04-02", 9), std::string(R"({"type":"repeats","b":"1","a":"2","a":"3"})")},
        &error))
        << error;
    const std::string query = std::string(kRange) + "&type=repeats";

    const auto list = get("/api/reports?" + query);
    ASSERT_TRUE(list);
    EXPECT_NE(list->body.find(R"("fields":{"a":["2","3"],"b":"1","type":"repeats"})"),
              std::string::npos)
        << list->body;
    const auto json = get("/api/export.jsonl?" + query);
    ASSERT_TRUE(json);
    EXPECT_NE(json->body.find(R"("fields":{"type":"repeats","b":"1","a":["2","3"]}})"),
              std::string::npos)
        << json->body;
    const auto page = get("/reports?" + query);
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<dt>type</dt><dd>repeats</dd><dt>b</dt><dd>1</dd>"
                              "<dt>a</dt><dd>2</dd><dt>a</dt><dd>3</dd>"),
              std::string::npos)
        << page->body;
}

TEST_P(DashboardApiTest, ExportReadsBeyondOnePage)
{
    std::string error;
    ASSERT_TRUE(m_db->beginWrite(&error)) << error;
    for (int i = 0; i < 2100; ++i)
        ASSERT_TRUE(insertReport(*m_db, msAt("2026-03-20", 1), {{"type", "bulk"}}, &error))
            << error;
    ASSERT_TRUE(m_db->commit(&error)) << error;
    const auto csv = get(std::string("/api/export.csv?") + kRange + "&type=bulk");
    ASSERT_TRUE(csv);
    size_t lines = 0;
    for (char c : csv->body)
        lines += c == '\n';
    EXPECT_EQ(lines, 2101u);
}

TEST_P(DashboardApiTest, RollupsCountEachReportOnceAsReportsArrive)
{
    const std::string path = std::string("/api/products?") + kRange;
    EXPECT_EQ(getJson(path)["products"].toArray()[0].toObject()["open"].toInt(), 13);
    std::string error;
    ASSERT_TRUE(insertReport(*m_db, msAt("2026-03-11", 9),
                             {{"product[0][buynow]", "0"},
                              {"product[0][downloaded]", "0"},
                              {"product[0][name]", "Editor Pro"},
                              {"product[0][open]", "5"},
                              {"product[0][productID]", "p-editor"},
                              {"productID", "orbel-studio"},
                              {"productVersion", "1.1"},
                              {"type", "recommend"}},
                             &error))
        << error;

    // Two catching up at once (this test's connection and a page request) still count it once.
    std::thread page([&] { getJson(path); });
    ASSERT_TRUE(catchUpRollups(*m_db, &error)) << error;
    page.join();
    const QJsonObject editor = getJson(path)["products"].toArray()[0].toObject();
    EXPECT_EQ(editor["open"].toInt(), 18);
    EXPECT_EQ(text(editor["name"]), "Editor Pro"); // the newest report names the product
    EXPECT_EQ(getJson(std::string("/api/overview?") + kRange)["reportsInRange"].toInt(), 7);
}

TEST_P(DashboardApiTest, PagesShowReportValuesAsTextUnderAStrictPolicy)
{
    for (const char* page : {"/", "/products", "/templates", "/reports", "/api/overview"}) {
        const auto result = get(std::string(page) + "?" + kRange);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200) << page;
        EXPECT_EQ(result->get_header_value("Content-Security-Policy"), kPolicy) << page;
        EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff") << page;
        EXPECT_EQ(result->get_header_value("Referrer-Policy"), "no-referrer") << page;
        EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store") << page;
    }
    for (const char* page : {"/products", "/reports"}) {
        const auto result = get(std::string(page) + "?" + kRange);
        ASSERT_TRUE(result);
        EXPECT_NE(result->body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos)
            << page;
        EXPECT_EQ(result->body.find("<img"), std::string::npos) << page;
        EXPECT_EQ(result->body.find("<script>"), std::string::npos) << page;
    }
    // A filter value comes back escaped in the form and the links too.
    const auto reflected = get(std::string("/reports?") + kRange + "&type=%22%3E%3Cscript%3E");
    ASSERT_TRUE(reflected);
    EXPECT_EQ(reflected->body.find("\"><script>"), std::string::npos);
    EXPECT_NE(reflected->body.find("value=\"&quot;&gt;&lt;script&gt;\""), std::string::npos);
}

TEST_P(DashboardApiTest, ImpossibleFiltersAnswer400)
{
    for (const char* query :
         {"from=2026-04-02&to=2026-04-01", "from=2026-02-30", "to=yesterday", "group=year",
          "limit=0", "limit=501", "from=2020-01-01&to=2026-01-01"}) {
        const auto result = get(std::string("/api/reports?") + query);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400) << query;
    }
}

TEST_P(DashboardApiTest, TokenIsNeededByBearerOrLoginCookie)
{
    struct Case
    {
        const char* what;
        httplib::Headers headers;
        int status;
    };
    const Case cases[] = {
        {"no credentials", {}, 401},
        {"wrong bearer", {{"Authorization", "Bearer s3cret-tokeN"}}, 401},
        {"token as a prefix", {{"Authorization", "Bearer s3cret-token-and-more"}}, 401},
        {"basic scheme", {{"Authorization", "Basic czNjcmV0LXRva2Vu"}}, 401},
        {"token as the cookie", {{"Cookie", "orbel_dashboard=s3cret-token"}}, 401},
        {"right bearer", bearer(), 200},
    };
    // Path by path, so that the right bearer closing each round clears the count of wrong
    // ones, which past four would be answered 429.
    for (const char* path : {"/", "/api/products", "/api/export.csv"}) {
        for (const Case& c : cases) {
            const auto result = get(path, c.headers);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->status, c.status) << c.what << " " << path;
        }
    }
    const auto refused = get("/products", {});
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->body.find("<form class=\"login\" method=\"post\" action=\"/login\">"),
              std::string::npos);
    EXPECT_EQ(refused->body.find("p-editor"), std::string::npos);

    httplib::Client client("127.0.0.1", m_server->port());
    const auto wrong = client.Post("/login", "token=nope", "application/x-www-form-urlencoded");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_FALSE(wrong->has_header("Set-Cookie"));
    const auto login
        = client.Post("/login", "token=s3cret-token", "application/x-www-form-urlencoded");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 303);
    EXPECT_EQ(login->get_header_value("Location"), "/");
    const std::string cookie = login->get_header_value("Set-Cookie");
    EXPECT_EQ(cookie.find(kToken), std::string::npos);
    EXPECT_NE(cookie.find("; Path=/; HttpOnly; SameSite=Strict"), std::string::npos);
    EXPECT_EQ(cookie.find("Secure"), std::string::npos); // no TLS here
    const std::string pair = cookie.substr(0, cookie.find(';'));
    const auto withCookie = get("/api/overview", {{"Cookie", "theme=dark; " + pair}});
    ASSERT_TRUE(withCookie);
    EXPECT_EQ(withCookie->status, 200);
    std::string tampered = pair;
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    const auto withTampered = get("/api/overview", {{"Cookie", tampered}});
    ASSERT_TRUE(withTampered);
    EXPECT_EQ(withTampered->status, 401);

    // A restarted server draws a new key: the old cookie proves nothing.
    startServer(kToken, true);
    const auto afterRestart = get("/api/overview", {{"Cookie", pair}});
    ASSERT_TRUE(afterRestart);
    EXPECT_EQ(afterRestart->status, 401);
}

// 2026-03-03 to 03-10 against the eight days before, which hold the reports of 03-02.
TEST_P(DashboardApiTest, TotalsCompareWithThePreviousRangeAndRisersAreFound)
{
    const std::string range = "from=2026-03-03&to=2026-03-10";
    const QJsonObject overview = getJson("/api/overview?" + range);
    EXPECT_EQ(overview["reportsInRange"].toInt(), 3);
    EXPECT_EQ(overview["reportsInPrevious"].toInt(), 2);
    EXPECT_EQ(text(overview["filter"].toObject()["previousFrom"]), "2026-02-23");

    const QJsonArray products = getJson("/api/products?" + range)["products"].toArray();
    ASSERT_EQ(products.size(), 1); // p-xss was only reported before
    const QJsonObject editor = products[0].toObject();
    EXPECT_EQ(editor["open"].toInt(), 9);
    EXPECT_EQ(editor["previous"].toObject()["open"].toInt(), 4);
    EXPECT_EQ(editor["previous"].toObject()["buynow"].toInt(), 1);

    const auto page = get("/products?" + range);
    ASSERT_TRUE(page);
    // Installs 1 against 1, opens 9 against 4, buy-now 3 against 1, 33.3% against 25.0%.
    const TableCells totals = htmlTable(page->body, "product-totals");
    ASSERT_EQ(totals.rows.size(), 1u) << page->body;
    const std::pair<const char*, const char*> cells[] = {
        {"Installs", "<td class=\"num\" data-value=\"1\">1</td>"},
        {"Installs vs previous (%)", "<td class=\"num delta \" data-value=\"0\">0.0%</td>"},
        {"Opens", "<td class=\"num\" data-value=\"9\">9</td>"},
        {"Opens vs previous (%)",
         "<td class=\"num delta up\" data-value=\"125.0000\">\u25b2 +125.0%</td>"},
        {"Buy-now clicks", "<td class=\"num\" data-value=\"3\">3</td>"},
        {"Buy-now clicks vs previous (%)",
         "<td class=\"num delta up\" data-value=\"200.0000\">\u25b2 +200.0%</td>"},
        {"Buy-now per open (%)",
         "<td class=\"num\" data-value=\"33.3333\">33.3% <span class=\"volume\">of 9</span></td>"},
        {"Buy-now per open vs previous (pt)",
         "<td class=\"num delta up\" data-value=\"8.3333\">\u25b2 +8.3 pt</td>"},
    };
    for (const auto& [column, markup] : cells)
        EXPECT_EQ(totals.cell(0, column), markup) << column;

    const QJsonObject templates = getJson("/api/templates?" + range);
    const QJsonArray ranking = templates["templates"].toArray();
    ASSERT_EQ(ranking.size(), 2);
    EXPECT_EQ(text(ranking[0].toObject()["name"]), "Minimal");
    EXPECT_EQ(ranking[0].toObject()["growth"].toInt(), 2);
    EXPECT_EQ(text(ranking[1].toObject()["name"]), "Classic");
    EXPECT_EQ(ranking[1].toObject()["previousUses"].toInt(), 3);
    EXPECT_EQ(ranking[1].toObject()["growth"].toInt(), -2);
    // Against all templates (3 uses against 4): Classic fell by 1 / (3 * 3/4) - 1; Minimal is
    // new. Neither has the uses to say it rose or fell by more than chance.
    EXPECT_NEAR(ranking[1].toObject()["againstAll"].toDouble(), 1.0 / (3 * 3.0 / 4) - 1, 1e-9);
    EXPECT_TRUE(ranking[0].toObject()["againstAll"].isNull());
    EXPECT_EQ(templates["risingTemplates"].toArray(), QJsonArray());
    EXPECT_EQ(templates["fallingTemplates"].toArray(), QJsonArray());
}

// On 2 June at 15:00, with the same reports every whole day and half of them so far today: this
// month (1-2 June) compares 1 June with 31 May, flat, not the day and a half with two days.
TEST_P(DashboardApiTest, ARangeWithTodayComparesItsWholeDaysOnly)
{
    std::string error;
    ASSERT_TRUE(seedComparisonDataSet(*m_db, &error)) << error;
    ASSERT_TRUE(catchUpRollups(*m_db, &error)) << error; // before a page, not while it is asked
    m_server.reset();
    DashboardOptions options;
    options.databaseLocation = m_location;
    options.token = kToken;
    std::int64_t now = 0;
    ASSERT_TRUE(parseUtc("2026-06-02T15:00:00Z", &now));
    options.clock = [now] { return now; };
    m_server.reset(new DashboardServer(options));
    ASSERT_GT(m_server->port(), 0);

    const QJsonObject overview = getJson("/api/overview?range=this-month");
    EXPECT_EQ(text(overview["filter"].toObject()["comparedTo"]), "2026-06-01");
    EXPECT_EQ(text(overview["filter"].toObject()["previousFrom"]), "2026-05-31");
    EXPECT_EQ(text(overview["filter"].toObject()["previousTo"]), "2026-05-31");
    EXPECT_EQ(overview["reportsInRange"].toInt(), 12);
    EXPECT_EQ(overview["reportsCompared"].toInt(), 8);
    EXPECT_EQ(overview["reportsInPrevious"].toInt(), 8);
    const QJsonObject product
        = getJson("/api/products?range=this-month")["products"].toArray()[0].toObject();
    EXPECT_EQ(product["open"].toInt(), 60);
    EXPECT_EQ(product["compared"].toObject()["open"].toInt(), 40);
    EXPECT_EQ(product["previous"].toObject()["open"].toInt(), 40);

    const auto page = get("/products?range=this-month");
    ASSERT_TRUE(page);
    const TableCells totals = htmlTable(page->body, "product-totals");
    EXPECT_EQ(totals.cell(0, "Opens"), "<td class=\"num\" data-value=\"60\">60</td>") << page->body;
    EXPECT_EQ(totals.cell(0, "Opens vs previous (%)"),
              "<td class=\"num delta \" data-value=\"0\">0.0%</td>");
    EXPECT_NE(page->body.find("<span id=\"comparison\">Today (2026-06-02) is still being "
                              "counted, so changes compare whole days only: 2026-06-01 to "
                              "2026-06-01 against 2026-05-31 to 2026-05-31.</span>"),
              std::string::npos);
    // Today alone has no whole day: no change and no arrow.
    const auto today = get("/?range=today");
    ASSERT_TRUE(today);
    EXPECT_NE(today->body.find("<dd id=\"reports-in-range\">4</dd>"), std::string::npos);
    EXPECT_NE(today->body.find("<dd id=\"reports-change\">- (today is still being counted)</dd>"),
              std::string::npos)
        << today->body;
    EXPECT_EQ(getJson("/api/overview?range=today")["filter"].toObject()["comparedTo"],
              QJsonValue());
}

TEST_P(DashboardApiTest, MinimumVolumeHidesSmallRowsAndAPickedTrendIsDrawn)
{
    const QJsonObject products = getJson(std::string("/api/products?") + kRange + "&min=3");
    const QJsonArray listed = products["products"].toArray();
    ASSERT_EQ(listed.size(), 1); // p-xss has 2 opens
    EXPECT_EQ(text(listed[0].toObject()["productId"]), "p-editor");
    EXPECT_EQ(products["belowMin"].toInt(), 1);
    const auto page = get(std::string("/products?") + kRange + "&min=3");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<p class=\"note\" id=\"below-min\">1 products with fewer than 3 "
                              "opens are not listed.</p>"),
              std::string::npos);

    const QJsonObject templates = getJson(std::string("/api/templates?") + kRange + "&min=2");
    EXPECT_EQ(templates["templates"].toArray().size(), 2); // Modern was used once
    EXPECT_EQ(templates["belowMin"].toInt(), 1);

    // The picked product is drawn even when the first few are already full; here it is one of
    // them, so it is not drawn twice.
    const QJsonObject picked = getJson(std::string("/api/products?") + kRange + "&pick=p-xss");
    EXPECT_EQ(picked["trendProducts"].toArray(),
              QJsonArray({QStringLiteral("p-editor"), QStringLiteral("p-xss")}));
    // Ten more opened products push p-xss out of the first eight; picked, it is drawn ninth.
    ReportFieldList many = {{"productID", "orbel-studio"}, {"type", "recommend"}};
    for (int i = 0; i < 10; ++i) {
        const std::string prefix = "product[" + std::to_string(i) + "]";
        many.push_back({prefix + "[productID]", "q" + std::to_string(i)});
        many.push_back({prefix + "[open]", std::to_string(100 - i)});
    }
    std::string error;
    ASSERT_TRUE(insertReport(*m_db, msAt("2026-03-05", 9), many, &error)) << error;
    const QJsonArray drawn
        = getJson(std::string("/api/products?") + kRange + "&pick=p-xss")["trendProducts"]
              .toArray();
    ASSERT_EQ(drawn.size(), 9);
    EXPECT_EQ(text(drawn[7]), "q7");
    EXPECT_EQ(text(drawn[8]), "p-xss");
    const auto missing = get(std::string("/templates?") + kRange + "&pick=%3Cb%3EGone");
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->body.find("<p class=\"note\" id=\"pick-missing\">No template "
                                 "\"&lt;b&gt;Gone\" is listed for this range, so it has no trend "
                                 "line.</p>"),
              std::string::npos);
}

TEST_P(DashboardApiTest, HostVersionsCompareOpensPerReportAndGroupByMajorMinor)
{
    std::string error;
    ASSERT_TRUE(insertReport(*m_db, msAt("2026-03-11", 9),
                             {{"productID", "orbel-studio"},
                              {"productVersion", "1.1.3"},
                              {"product[0][open]", "3"},
                              {"product[0][productID]", "p-editor"},
                              {"type", "recommend"}},
                             &error))
        << error;
    struct Case
    {
        const char* versions;
        std::vector<std::tuple<const char*, int, int, double>> rows; // version, reports, opens, per
    };
    const Case cases[] = {
        {"exact", {{"1.1", 2, 9, 4.5}, {"1.0", 1, 6, 6.0}, {"1.1.3", 1, 3, 3.0}}},
        {"minor", {{"1.1", 3, 12, 4.0}, {"1.0", 1, 6, 6.0}}},
    };
    for (const Case& c : cases) {
        const QJsonObject products = getJson(std::string("/api/products?") + kRange
                                             + "&group=month&versions=" + c.versions);
        const QJsonArray rows = products["hostVersions"].toArray();
        ASSERT_EQ(rows.size(), static_cast<int>(c.rows.size())) << c.versions;
        for (size_t i = 0; i < c.rows.size(); ++i) {
            const QJsonObject row = rows[static_cast<int>(i)].toObject();
            EXPECT_EQ(text(row["hostVersion"]), std::get<0>(c.rows[i])) << c.versions;
            EXPECT_EQ(row["reports"].toInt(), std::get<1>(c.rows[i])) << c.versions;
            EXPECT_EQ(row["open"].toInt(), std::get<2>(c.rows[i])) << c.versions;
            EXPECT_DOUBLE_EQ(row["opensPerReport"].toDouble(), std::get<3>(c.rows[i]));
        }
        // March holds every report; April none, so its ratio is null.
        const QJsonArray periods = products["versionPeriods"].toArray();
        ASSERT_EQ(periods.size(), 2);
        EXPECT_DOUBLE_EQ(periods[0].toObject()["opensPerReport"].toArray()[0].toDouble(),
                         std::get<3>(c.rows[0]));
        EXPECT_TRUE(periods[1].toObject()["opensPerReport"].toArray()[0].isNull());
    }
    const auto page = get(std::string("/products?") + kRange + "&versions=minor");
    ASSERT_TRUE(page);
    EXPECT_NE(
        page->body.find("<tr><th scope=\"row\">1.1</th><td class=\"num\" data-value=\"3\">3</td>"
                        "<td class=\"num\" data-value=\"12\">12</td>"
                        "<td class=\"num\" data-value=\"4.0000\">4.00</td>"),
        std::string::npos)
        << page->body;
    EXPECT_EQ(get("/api/products?versions=patch")->status, 400);
}

TEST_P(DashboardApiTest, EverySummaryTableDownloadsAsCsv)
{
    const auto download = [this](const char* table, const char* sort) {
        const std::string sortParameter = *sort ? std::string("&sort=") + sort : std::string();
        auto result
            = get(std::string("/api/table.csv?table=") + table + "&" + kRange + sortParameter);
        if (result) {
            EXPECT_EQ(result->status, 200);
            EXPECT_EQ(result->get_header_value("Content-Type"), "text/csv; charset=utf-8");
            EXPECT_EQ(result->get_header_value("Content-Disposition"),
                      std::string("attachment; filename=\"") + table + ".csv\"");
        }
        return result;
    };

    // The products' rows, read by column name: a counter's column added shifts none of them.
    using Row = std::vector<std::string>;
    const char* const productColumns[]
        = {"Host version",   "Product id",           "Name",    "Installs",        "Opens",
           "Buy-now clicks", "Buy-now per open (%)", "Reports", "Opens per report"};
    const Row editor10 = {"1.0", "p-editor", "Editor", "1", "4", "1", "25.0000", "1", "4.0000"};
    const Row xss10
        = {"1.0", "p-xss", "<img src=x onerror=alert(1)>", "2", "2", "0", "0.0000", "1", "2.0000"};
    const Row editor11 = {"1.1", "p-editor", "Editor", "1", "9", "3", "33.3333", "2", "4.5000"};
    struct ProductCase
    {
        const char* sort; // as the page's address keeps it; the page's order without
        std::vector<Row> rows;
    };
    const ProductCase productCases[] = {
        {"", {editor10, xss10, editor11}},
        {"Opens:desc", {editor11, editor10, xss10}},
        // Names by code unit ("<" before "E"); ties keep the server's order.
        {"Name:asc", {xss10, editor10, editor11}},
    };
    for (const ProductCase& c : productCases) {
        const auto result = download("product-versions", c.sort);
        ASSERT_TRUE(result);
        const TableCells table = csvTable(result->body);
        ASSERT_EQ(table.rows.size(), c.rows.size()) << c.sort << "\n" << result->body;
        for (size_t row = 0; row < c.rows.size(); ++row) {
            for (size_t column = 0; column < std::size(productColumns); ++column)
                EXPECT_EQ(table.cell(row, productColumns[column]), c.rows[row][column])
                    << c.sort << " row " << row << " " << productColumns[column];
        }
    }

    // The ranking's file written out whole: the CSV's quoting and line ends.
    const char* const rankingHead
        = "\"Rank\",\"Template\",\"Uses\",\"Uses in the previous range\",\"Growth\","
          "\"Uses vs previous (%)\",\"Uses vs all templates (%)\"\r\n";
    struct RankingCase
    {
        const char* sort;
        const char* body;
    };
    const RankingCase rankingCases[] = {
        // Nothing before the range: every change is new, none against all templates.
        {"", "\"1\",\"Classic\",\"4\",\"0\",\"4\",\"new\",\"\"\r\n"
             "\"2\",\"Minimal\",\"2\",\"0\",\"2\",\"new\",\"\"\r\n"
             "\"3\",\"Modern\",\"1\",\"0\",\"1\",\"new\",\"\"\r\n"},
        {"Uses:asc", "\"3\",\"Modern\",\"1\",\"0\",\"1\",\"new\",\"\"\r\n"
                     "\"2\",\"Minimal\",\"2\",\"0\",\"2\",\"new\",\"\"\r\n"
                     "\"1\",\"Classic\",\"4\",\"0\",\"4\",\"new\",\"\"\r\n"},
        // A column the table does not have, or no direction: the page's order.
        {"Opens:desc", "\"1\",\"Classic\",\"4\",\"0\",\"4\",\"new\",\"\"\r\n"
                       "\"2\",\"Minimal\",\"2\",\"0\",\"2\",\"new\",\"\"\r\n"
                       "\"3\",\"Modern\",\"1\",\"0\",\"1\",\"new\",\"\"\r\n"},
        {"Uses", "\"1\",\"Classic\",\"4\",\"0\",\"4\",\"new\",\"\"\r\n"
                 "\"2\",\"Minimal\",\"2\",\"0\",\"2\",\"new\",\"\"\r\n"
                 "\"3\",\"Modern\",\"1\",\"0\",\"1\",\"new\",\"\"\r\n"},
    };
    for (const RankingCase& c : rankingCases) {
        const auto result = download("template-ranking", c.sort);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->body, std::string(rankingHead) + c.body) << c.sort;
    }
    // The overview's days: recommend, titleCredits, feedback, total.
    const auto days = get(std::string("/api/table.csv?table=reports-per-day&") + kRange);
    ASSERT_TRUE(days);
    EXPECT_NE(days->body.find("\"2026-03-02\",\"1\",\"1\",\"0\",\"2\"\r\n"), std::string::npos)
        << days->body;
    for (const char* bad : {"table=reports", "table=../x", ""}) {
        const auto refused = get(std::string("/api/table.csv?") + bad);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400) << bad;
    }
    EXPECT_EQ(get("/api/table.csv?table=product-totals", {})->status, 401);
}

TEST_P(DashboardApiTest, SigningInReturnsToThePageAskedForOnThisSiteOnly)
{
    const auto refused = get("/products?range=7d&min=5", {});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_NE(refused->body.find(
                  "<input type=\"hidden\" name=\"next\" value=\"/products?range=7d&amp;min=5\">"),
              std::string::npos)
        << refused->body;

    httplib::Client client("127.0.0.1", m_server->port());
    const std::pair<const char*, const char*> cases[] = {
        {"token=s3cret-token&next=%2Fproducts%3Frange%3D7d%26min%3D5", "/products?range=7d&min=5"},
        {"token=s3cret-token&next=%2F%2Fevil.example%2F", "/"},
        {"token=s3cret-token&next=https%3A%2F%2Fevil.example%2F", "/"},
        {"token=s3cret-token", "/"},
    };
    for (const auto& c : cases) {
        const auto login = client.Post("/login", c.first, "application/x-www-form-urlencoded");
        ASSERT_TRUE(login);
        EXPECT_EQ(login->status, 303);
        EXPECT_EQ(login->get_header_value("Location"), c.second) << c.first;
    }
    const auto wrong = client.Post("/login", "token=nope&next=%2Ftemplates",
                                   "application/x-www-form-urlencoded");
    ASSERT_TRUE(wrong);
    EXPECT_NE(wrong->body.find("name=\"next\" value=\"/templates\""), std::string::npos);
}

TEST_P(DashboardApiTest, WithoutATokenOnlyALoopbackListenerServesTheDashboard)
{
    startServer("", true);
    const auto open = get("/api/overview", {});
    ASSERT_TRUE(open);
    EXPECT_EQ(open->status, 200);
    startServer("", false);
    for (const char* path : {"/", "/api/overview", "/api/export.jsonl"}) {
        const auto closed = get(path, {});
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->status, 403) << path;
    }
}

TEST_P(DashboardApiTest, APageAnswersAtOnceDuringCatchUpAndSaysHowFarItHasCounted)
{
    std::string error;
    ASSERT_TRUE(m_db->beginWrite(&error)) << error;
    for (int i = 0; i < 12000; ++i)
        ASSERT_TRUE(insertReport(*m_db, msAt("2026-03-20", 1), {{"type", "bulk"}}, &error))
            << error;
    ASSERT_TRUE(m_db->commit(&error)) << error;

    // The request adds two batches itself, then answers from what is counted.
    const auto first = get(std::string("/?") + kRange);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_NE(first->body.find("<p class=\"note\" id=\"counting\" role=\"status\">counting "
                               "10,006 of 12,006 reports; the figures below are still growing</p>"),
              std::string::npos)
        << first->body.substr(0, 2000);

    // The background, woken by that request, finishes the rest; then the note is gone and every
    // report is in.
    std::string body;
    EXPECT_TRUE(eventually([&] {
        const auto page = get(std::string("/?") + kRange);
        body = page ? page->body : std::string();
        return page && body.find("id=\"counting\"") == std::string::npos;
    }));
    EXPECT_EQ(body.find("id=\"counting\""), std::string::npos);
    EXPECT_EQ(getJson(std::string("/api/overview?") + kRange)["reportsInRange"].toInt(), 12006);
}

// A collector given a zone counts the store's reports again in it; the pages, the API and the
// CSV say whose days they show, and a day's reports are those between its local midnights.
TEST_P(DashboardApiTest, AZoneGivenAtStartIsStoredAndEveryPageCountsItsDays)
{
    const char* const range = "from=2026-03-20&to=2026-03-21&type=zoned";
    std::string error;
    // 22:00 and 23:30 on the 20th in New York (EDT, four hours behind), then 01:00 on the 21st.
    for (const std::int64_t ms :
         {msAt("2026-03-21", 2), msAt("2026-03-21", 3) + 1800000, msAt("2026-03-21", 5)})
        ASSERT_TRUE(insertReport(*m_db, ms, {{"type", "zoned"}}, &error)) << error;
    const QJsonObject utc = getJson(std::string("/api/overview?") + range);
    EXPECT_EQ(text(utc["filter"].toObject()["timeZone"]), "UTC");
    EXPECT_EQ(utc["days"].toArray()[1].toObject()["total"].toInt(), 3);

    startServer(kToken, true, "America/New_York");
    EXPECT_TRUE(eventually([&] {
        getJson(std::string("/api/overview?") + range);
        return queryNumber(m_location, "SELECT rolled_up_reports FROM rollup_state")
               == queryNumber(m_location, "SELECT COUNT(*) FROM reports");
    }));
    const QJsonObject overview = getJson(std::string("/api/overview?") + range);
    EXPECT_EQ(text(overview["filter"].toObject()["timeZone"]), "America/New_York");
    const QJsonArray days = overview["days"].toArray();
    ASSERT_EQ(days.size(), 2);
    EXPECT_EQ(text(days[0].toObject()["day"]), "2026-03-20");
    EXPECT_EQ(days[0].toObject()["total"].toInt(), 2);
    EXPECT_EQ(days[1].toObject()["total"].toInt(), 1);
    EXPECT_EQ(queryNumber(m_location, "SELECT SUM(reports) FROM daily_reports"),
              queryNumber(m_location, "SELECT COUNT(*) FROM reports"));
    EXPECT_EQ(queryNumber(m_location, "SELECT COUNT(*) FROM rollup_state "
                                      "WHERE time_zone = 'America/New_York'"),
              1);
    // The report list cuts the range at local midnight too.
    EXPECT_EQ(getJson("/api/reports?from=2026-03-20&to=2026-03-20&type=zoned")["reports"]
                  .toArray()
                  .size(),
              2);

    const auto page = get(std::string("/?") + range);
    ASSERT_TRUE(page);
    for (const char* shown :
         {"<label>From (America/New_York day) <input type=\"date\" name=\"from\" "
          "value=\"2026-03-20\"></label>",
          "All days are America/New_York days (local midnight to midnight; a day that changes "
          "the clocks has 23 or 25 hours), from 2026-03-20 to 2026-03-21 inclusive",
          "Reports per day (America/New_York), by type"})
        EXPECT_NE(page->body.find(shown), std::string::npos) << shown;
    const auto csv = get(std::string("/api/table.csv?table=reports-per-day&") + range);
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->body.substr(0, csv->body.find('\n') + 1),
              "\"Day (America/New_York)\",\"zoned\",\"Total\"\r\n");

    // A collector started without a zone keeps the store's.
    startServer(kToken, true);
    EXPECT_EQ(text(getJson(std::string("/api/overview?") + range)["filter"].toObject()["timeZone"]),
              "America/New_York");
}

TEST_P(DashboardApiTest, NothingIsRolledUpWhereTheDashboardAnswers403)
{
    const std::string counted = "SELECT rolled_up_reports FROM rollup_state";
    getJson("/api/overview"); // everything seeded is counted
    const std::int64_t before = queryNumber(m_location, counted);
    std::string error;
    ASSERT_TRUE(insertReport(*m_db, msAt("2026-03-20", 1), {{"type", "bulk"}}, &error)) << error;
    startServer("", false);
    ASSERT_EQ(get("/", {})->status, 403);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(queryNumber(m_location, counted), before);
    // Served again, the background catches up at once, unasked.
    startServer("", true);
    eventually([&] { return queryNumber(m_location, counted) != before; });
    EXPECT_EQ(queryNumber(m_location, counted), before + 1);
}

INSTANTIATE_ENGINE_TEST_SUITE(DashboardApiTest);

} // namespace
