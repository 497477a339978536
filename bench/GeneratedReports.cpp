/*
 * Builds synthetic reports and bulk-loads them into a database. Each report is computed from its
 * index alone, so repeated imports of the same count hold the same rows. The import turns one
 * index after another into seven column values, gathers them in a flat list and sends them as
 * multi-row INSERTs, all within one write transaction.
 */
#include "GeneratedReports.h"

#include "UtcTime.h"
#include "store/Database.h"

#include <algorithm>
#include <vector>

namespace {

constexpr int kDays = 365;
// Rows per INSERT: one round trip per row made a PostgreSQL import of ten million take longer
// than everything measured on it.
constexpr std::int64_t kRowsPerInsert = 500;
// Must match both the columns named in insertOf and the values importGeneratedYear appends per
// report, because placeholder numbers are computed from it.
constexpr int kColumns = 7;

constexpr int kProducts = 20;
constexpr int kTemplates = 15;
const char* const kHosts[] = {"orbel-studio", "orbel-lite", "orbel-pro"};
// Picked by i / 10 % 5: these reports have indexes ending in 9, so i % 5 alone would give the same
// entry each time.
const char* const kOtherTypes[] = {"feedback", "crash", "settings", "startup", "ping"};

std::string jsonText(const std::string& text)
{
    return "\"" + text + "\""; // generated texts hold nothing that needs escaping
}

} // namespace

void generatedReport(std::int64_t i, std::string* type, std::string* host, std::string* version,
                     std::string* fields)
{
    *host = kHosts[i % 3];
    *version = "1." + std::to_string(i / 3 % 5);
    const int kind = static_cast<int>(i % 10);
    std::string json
        = "{\"productID\":" + jsonText(*host) + ",\"productVersion\":" + jsonText(*version);
    if (kind < 6) {
        *type = "recommend";
        for (int p = 0; p < 3; ++p) {
            const std::string prefix = "\"product[" + std::to_string(p) + "]";
            // Steps of 5 within 20 keep the three ids distinct: report 3 gets p1, p6 and p11.
            const std::string id = "p" + std::to_string((i * 7 + p * 5) % kProducts);
            json += "," + prefix + "[buynow]\":\"" + std::to_string(i % 2) + "\"," + prefix
                    + "[downloaded]\":\"" + std::to_string(p == 0 ? 1 : 0) + "\"," + prefix
                    + "[name]\":" + jsonText("Product " + id) + "," + prefix + "[open]\":\""
                    + std::to_string(1 + i % 9) + "\"," + prefix + "[productID]\":" + jsonText(id);
        }
    } else if (kind < 9) {
        *type = "titleCredits";
        json += ",\"author\":\"" + std::to_string(i % 3)
                + "\",\"creditsThanks\":\"1\","
                  "\"dateTime\":\"0\",\"mainTitle\":\""
                + std::to_string(i % 4) + "\"";
        for (int t = 0; t < 2; ++t)
            json += ",\"template[Template " + std::to_string((i + t * 4) % kTemplates) + "]\":\""
                    + std::to_string(1 + t) + "\"";
    } else {
        *type = kOtherTypes[i / 10 % 5];
        json += ",\"note\":\"generated\"";
    }
    *fields = json + ",\"type\":" + jsonText(*type) + "}";
}

namespace {

std::string insertOf(std::int64_t rows)
{
    std::string sql = "INSERT INTO reports (idempotency_key, received_at_ms, type, product_id, "
                      "product_version, body, fields_json) VALUES ";
    for (std::int64_t row = 0; row < rows; ++row) {
        sql += row ? ",(" : "(";
        // Placeholders are numbered across the whole statement: row 0 takes ?1 to ?7, row 1 takes
        // ?8 to ?14.
        for (int column = 1; column <= kColumns; ++column)
            sql += (column > 1 ? ",?" : "?") + std::to_string(row * kColumns + column);
        sql += ")";
    }
    return sql;
}

} // namespace

bool importGeneratedYear(OrbelCollector::Database& db, std::int64_t count, std::string* error)
{
    std::int64_t first = 0;
    OrbelCollector::parseDayText("2025-12-01", &first);
    // Rounded down, so the last report still falls within the year; count must be above zero.
    const std::int64_t stepMs = kDays * OrbelCollector::kMsPerDay / count;
    OrbelCollector::WriteTransaction transaction(db);
    if (!transaction.begin(error))
        return false;
    const std::string fullInsert = insertOf(kRowsPerInsert);
    std::vector<OrbelCollector::SqlValue> values;
    std::string type, host, version, fields;
    for (std::int64_t start = 0; start < count; start += kRowsPerInsert) {
        // The last statement may be shorter: 1,200 reports go as 500, 500 and 200, and that last
        // one needs its own INSERT text.
        const std::int64_t rows = std::min(kRowsPerInsert, count - start);
        values.clear();
        for (std::int64_t i = start; i < start + rows; ++i) {
            generatedReport(i, &type, &host, &version, &fields);
            values.insert(values.end(), {"key-" + std::to_string(i),
                                         first * OrbelCollector::kMsPerDay + i * stepMs, type, host,
                                         version, "generated", fields});
        }
        if (!db.execute(rows == kRowsPerInsert ? fullInsert : insertOf(rows), values, error))
            return false;
    }
    return transaction.commit(error);
}
