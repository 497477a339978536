#include "store/Database.h"

namespace OrbelCollector {

namespace {

std::string joined(const std::vector<std::string>& parts, const std::string& between)
{
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : between) + part;
    return text;
}

} // namespace

// The form SQLite (3.24 on) and PostgreSQL share; an engine that spells it otherwise overrides.
std::string Database::upsert(const std::string& table, const std::vector<std::string>& keys,
                             const std::vector<std::string>& added,
                             const std::vector<std::string>& replaced, size_t rows) const
{
    std::vector<std::string> columns = keys;
    columns.insert(columns.end(), added.begin(), added.end());
    columns.insert(columns.end(), replaced.begin(), replaced.end());
    std::vector<std::string> tuples;
    for (size_t row = 0; row < rows; ++row) {
        std::vector<std::string> placeholders;
        for (size_t i = 1; i <= columns.size(); ++i)
            placeholders.push_back("?" + std::to_string(row * columns.size() + i));
        tuples.push_back("(" + joined(placeholders, ", ") + ")");
    }
    std::vector<std::string> updates;
    for (const std::string& column : added)
        updates.push_back(column + " = " + table + "." + column + " + excluded." + column);
    for (const std::string& column : replaced)
        updates.push_back(column + " = excluded." + column);
    return "INSERT INTO " + table + " (" + joined(columns, ", ") + ") VALUES "
           + joined(tuples, ", ") + " ON CONFLICT (" + joined(keys, ", ") + ") DO "
           + (updates.empty() ? "NOTHING" : "UPDATE SET " + joined(updates, ", "));
}

} // namespace OrbelCollector
