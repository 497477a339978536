/*
 * Builds the insert-or-update statement that engines can share, and guards the names that go into
 * a column-adding one. upsert() only assembles text: values appear as numbered placeholders, while
 * table and column names are pasted in unchecked, so they must come from the program itself.
 * addMissingCounterColumns() passes its names through isPlainIdentifier() before the engine's
 * addColumnsLacking() sees them.
 */
#include "store/Database.h"

namespace OrbelCollector {

namespace {

std::string joined(const std::vector<std::string>& parts, const std::string& between)
{
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty())
            text += between;
        text += part;
    }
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
    std::vector<std::string> tuples(rows);
    for (size_t row = 0; row < rows; ++row) {
        std::vector<std::string> placeholders(columns.size());
        // Numbers run on across rows, so values are bound row by row: with three columns, the
        // second row (row 1) starts at 1 * 3 + 0 + 1, which is ?4.
        for (size_t i = 0; i < columns.size(); ++i)
            placeholders[i] = "?" + std::to_string(row * columns.size() + i + 1);
        tuples[row].append("(").append(joined(placeholders, ", ")).append(")");
    }
    std::vector<std::string> updates;
    updates.reserve(added.size() + replaced.size());
    for (const std::string& column : added) {
        // The table-qualified name reads the stored row and excluded the row being inserted: a
        // stored 5 and a bound 2 give 7.
        updates.emplace_back(column);
        updates.back().append(" = ").append(table).append(".").append(column);
        updates.back().append(" + excluded.").append(column);
    }
    for (const std::string& column : replaced)
        updates.emplace_back(column).append(" = excluded.").append(column);
    std::string sql = "INSERT INTO " + table;
    sql.append(" (").append(joined(columns, ", ")).append(") VALUES ");
    sql.append(joined(tuples, ", ")).append(" ON CONFLICT (");
    sql.append(joined(keys, ", ")).append(") DO ");
    // With keys alone there is nothing to set, and an empty SET list would not parse; an existing
    // row stays as it is.
    if (updates.empty())
        sql.append("NOTHING");
    else
        sql.append("UPDATE SET ").append(joined(updates, ", "));
    return sql;
}

bool isPlainIdentifier(const std::string& name)
{
    // The loop below would accept an empty name, and it allows digits anywhere, so both cases are
    // refused here.
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

bool Database::addMissingCounterColumns(const std::string& table,
                                        const std::vector<std::string>& columns, bool* added,
                                        std::string* error)
{
    *added = false;
    // Identifiers cannot be bound, so these names are checked before any statement holds them.
    for (const std::string& name : columns) {
        // One bad name refuses the whole call before the engine is asked to add anything.
        if (!isPlainIdentifier(name)) {
            *error = "refused the column name \"" + name + "\": not of [a-z_][a-z0-9_]*";
            return false;
        }
    }
    if (!isPlainIdentifier(table)) {
        *error = "refused the table name \"" + table + "\": not of [a-z_][a-z0-9_]*";
        return false;
    }
    return addColumnsLacking(table, columns, added, error);
}

} // namespace OrbelCollector
