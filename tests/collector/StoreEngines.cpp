#include "collector/StoreEngines.h"

#include <sqlite3.h>

namespace {

std::int64_t sqliteNumber(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::int64_t number = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            number = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return number;
}

} // namespace

std::vector<StoreEngine> storeEngines()
{
    return {
        {"SQLite", [](const std::string& dir) { return dir + "/reports.db"; }, sqliteNumber},
    };
}
