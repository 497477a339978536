/*
 * Fills a collector store with fixed reports, minute counts and a quarantined body, so that tests
 * can compare results with sums known beforehand. The store has to be created first; both seeding
 * functions then write through a Database the caller passes in. Ordinary reports go through
 * insertReport(), which derives every stored form of a report from one field list. The first
 * insert that fails ends the seeding with false, and the rows already written are not undone here.
 */
#include "support/DashboardSeed.h"

#include "UtcTime.h"
#include "store/Store.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QUrlQuery>

using namespace OrbelCollector;

// The extern declaration in the header gives this constant external linkage; a const pointer at
// namespace scope would otherwise be private to this file.
const char* const kHostileProductName = "<img src=x onerror=alert(1)>";

bool createStore(const std::string& location, std::string* error)
{
    // Only success is reported and the opened store is not handed out, so the caller needs a
    // Database of its own for the inserts.
    return openStore(location, error) != nullptr;
}

std::int64_t msAt(const char* day, int hour)
{
    std::int64_t number = 0;
    parseDayText(day, &number);
    // The day number is scaled to milliseconds and the hour added on top: hour 10 adds 36,000,000.
    // Callers add 60000 for each further minute.
    return number * kMsPerDay + hour * 3600000LL;
}

bool insertReport(Database& db, std::int64_t receivedAtMs, const ReportFieldList& fields,
                  std::string* error)
{
    QJsonObject object;
    QUrlQuery body;
    std::string type;
    std::string productId;
    std::string productVersion;
    for (const auto& field : fields) {
        // A repeated name replaces the earlier value in the JSON object, while the query below
        // keeps both: a=2 and a=3 would give a body with two items but only "3" in the JSON. A
        // report with a repeated key therefore needs its own INSERT, as at the end of
        // seedComparisonDataSet().
        object.insert(QString::fromStdString(field.first), QString::fromStdString(field.second));
        body.addQueryItem(QString::fromStdString(field.first),
                          QString::fromStdString(field.second));
        // These three fields are also copied into columns of their own; one that is absent from
        // the list is stored as an empty string, not as NULL.
        if (field.first == "type")
            type = field.second;
        else if (field.first == "productID")
            productId = field.second;
        else if (field.first == "productVersion")
            productVersion = field.second;
    }
    // The idempotency key stays NULL, so the identical reports of the comparison data carry
    // nothing that marks them as repeats of each other.
    return db.execute(
        "INSERT INTO reports (idempotency_key, received_at_ms, type, product_id, product_version, "
        "body, fields_json) VALUES (NULL, ?1, ?2, ?3, ?4, ?5, ?6)",
        {receivedAtMs, type, productId, productVersion,
         body.toString(QUrl::FullyEncoded).toStdString(),
         QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString()},
        error);
}

namespace {

// Builds a "recommend" report. Each product is given as ID, name, downloaded, open, buynow, and
// needs all five: {"p-editor", "Editor", "1", "4", "1"} means one download, four opens and one
// buynow.
ReportFieldList recommend(const std::string& host, const std::string& version,
                          const std::vector<std::vector<std::string>>& products)
{
    ReportFieldList fields = {{"productID", host}, {"productVersion", version}};
    // The names are added in byte order, which is why the indexes into a product jump about: "["
    // sorts after the "I" and "V" of productID and productVersion, and "type" comes last.
    for (size_t i = 0; i < products.size(); ++i) {
        const std::string prefix = "product[" + std::to_string(i) + "]";
        fields.push_back({prefix + "[buynow]", products[i][4]});
        fields.push_back({prefix + "[downloaded]", products[i][2]});
        fields.push_back({prefix + "[name]", products[i][1]});
        fields.push_back({prefix + "[open]", products[i][3]});
        fields.push_back({prefix + "[productID]", products[i][0]});
    }
    fields.push_back({"type", "recommend"});
    return fields;
}

} // namespace

// Per day: 2026-03-02 a recommend and a titleCredits report; 2026-03-03 a recommend; 2026-03-10
// a recommend and a titleCredits; 2026-04-01 one "feedback" report of another host. The
// server's minute counts add 3 repeats and 7 503s in March, 5 and 7 more in February.
bool seedKnownDataSet(Database& db, std::string* error)
{
    // Changing a number here changes the sums. For March, Editor has 4 + 6 + 3 = 13 opens and 1 +
    // 0 + 1 = 2 downloads, and Classic has 3 + 1 = 4 uses. The note's comma and quotes need
    // quoting in CSV, and a spreadsheet could take the version "=2+5" for a formula.
    const std::vector<std::pair<std::int64_t, ReportFieldList>> reports = {
        {msAt("2026-03-02", 10), recommend("orbel-studio", "1.0",
                                           {{"p-editor", "Editor", "1", "4", "1"},
                                            {"p-xss", kHostileProductName, "2", "2", "0"}})},
        {msAt("2026-03-02", 11),
         {{"author", "1"},
          {"creditsThanks", "0"},
          {"dateTime", "0"},
          {"mainTitle", "2"},
          {"productID", "orbel-studio"},
          {"productVersion", "1.0"},
          {"template[Classic]", "3"},
          {"template[Modern]", "1"},
          {"type", "titleCredits"}}},
        {msAt("2026-03-03", 9),
         recommend("orbel-studio", "1.1", {{"p-editor", "Editor", "0", "6", "2"}})},
        {msAt("2026-03-10", 12),
         recommend("orbel-studio", "1.1", {{"p-editor", "Editor", "1", "3", "1"}})},
        {msAt("2026-03-10", 13),
         {{"author", "1"},
          {"creditsThanks", "1"},
          {"dateTime", "1"},
          {"mainTitle", "1"},
          {"productID", "orbel-studio"},
          {"productVersion", "1.1"},
          {"template[Classic]", "1"},
          {"template[Minimal]", "2"},
          {"type", "titleCredits"}}},
        {msAt("2026-04-01", 8),
         {{"note", "a, \"quoted\" note"},
          {"productID", "other-host"},
          {"productVersion", "=2+5"},
          {"type", "feedback"}}},
    };
    for (const auto& report : reports) {
        if (!insertReport(db, report.first, report.second, error))
            return false;
    }
    // What the server answered without storing: two minutes in the range, one before it.
    const std::vector<std::vector<std::int64_t>> minutes = {
        {msAt("2026-03-02", 10), 1, 2, 0, 0, 3},
        {msAt("2026-03-10", 12) + 60000, 1, 1, 0, 1, 4},
        {msAt("2026-02-27", 9), 0, 5, 0, 0, 7},
    };
    // Each row lists its values in the column order of the INSERT. The counts are set by hand and
    // not derived from the other tables: the quarantined one falls on 2026-03-10, the quarantined
    // body on 2026-03-03.
    for (const auto& minute : minutes) {
        if (!db.execute("INSERT INTO minute_counts (minute_start_ms, stored, repeats, unkeyed, "
                        "quarantined, unavailable) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                        {minute[0], minute[1], minute[2], minute[3], minute[4], minute[5]}, error))
            return false;
    }
    // "%FF" decodes to the byte 0xFF, which never occurs in UTF-8, so the body agrees with its
    // reason.
    return db.execute("INSERT INTO quarantine (idempotency_key, received_at_ms, reason, body) "
                      "VALUES (NULL, ?1, ?2, ?3)",
                      {msAt("2026-03-03", 12), "not UTF-8", "%FF"}, error);
}

bool seedComparisonDataSet(Database& db, std::string* error)
{
    const auto titleCredits = [](const std::vector<std::pair<std::string, int>>& uses) {
        ReportFieldList fields
            = {{"author", "0"},    {"creditsThanks", "0"},        {"dateTime", "0"},
               {"mainTitle", "1"}, {"productID", "orbel-studio"}, {"productVersion", "2.0"}};
        for (const auto& use : uses)
            fields.push_back({"template[" + use.first + "]", std::to_string(use.second)});
        fields.push_back({"type", "titleCredits"});
        return fields;
    };
    // A flat day: every report alike, 10 opens of p-flat and 5 uses of Daily in each.
    const std::vector<std::pair<const char*, int>> days
        = {{"2026-05-30", 4}, {"2026-05-31", 4}, {"2026-06-01", 4}, {"2026-06-02", 2}};
    // Reports start at 08:00, one pair an hour with the titleCredits a minute after the recommend.
    // A full day thus sums to 40 opens and 20 uses of Daily by 11:01, and 2026-06-02 to 20 and 10
    // by 09:01.
    for (const auto& day : days) {
        for (int i = 0; i < day.second; ++i) {
            if (!insertReport(
                    db, msAt(day.first, 8 + i),
                    recommend("orbel-studio", "2.0", {{"p-flat", "Flat", "1", "10", "2"}}), error)
                || !insertReport(db, msAt(day.first, 8 + i) + 60000, titleCredits({{"Daily", 5}}),
                                 error))
                return false;
        }
    }
    const std::vector<std::pair<const char*, std::vector<std::pair<std::string, int>>>> uses = {
        {"2026-05-05", {{"Steady", 100}, {"Rising", 20}, {"Fading", 60}, {"Tiny", 2}}},
        {"2026-05-15", {{"Steady", 150}, {"Rising", 80}, {"Fading", 30}, {"Tiny", 5}}},
    };
    // The totals are 100 + 20 + 60 + 2 = 182 and 150 + 80 + 30 + 5 = 265, a ratio of about 1.46.
    // Steady grows by 1.5, close to that, Rising by 4, and Fading halves; changing one use shifts
    // the total that all four are measured against.
    for (const auto& day : uses) {
        if (!insertReport(db, msAt(day.first, 12), titleCredits(day.second), error))
            return false;
    }
    // A body that repeats a key, stored as ingest stores it: the name as often as it came.
    return db.execute(
        "INSERT INTO reports (idempotency_key, received_at_ms, type, product_id, product_version, "
        "body, fields_json) VALUES (NULL, ?1, 'feedback', 'other-host', '', ?2, ?3)",
        {msAt("2026-05-03", 12), "type=feedback&productID=other-host&a=2&a=3",
         R"({"type":"feedback","productID":"other-host","a":"2","a":"3"})"},
        error);
}
