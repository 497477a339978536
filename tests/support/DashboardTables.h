#ifndef ORBELREPORT_TESTS_DASHBOARDTABLES_H
#define ORBELREPORT_TESTS_DASHBOARDTABLES_H

#include <string>
#include <vector>

// A dashboard table as the tests read it: cells found by their column's name, so that a column
// added to a table (a new counter, say) shifts no test's expectation.

struct TableCells
{
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;

    /** Where the column named @p column is, or columns.size() when there is none. */
    size_t columnIndex(const std::string& column) const;

    /** The cell of @p row under @p column, or "(no such cell)" when there is none. */
    std::string cell(size_t row, const std::string& column) const;

    /** Every cell under @p column, top to bottom. */
    std::vector<std::string> column(const std::string& column) const;
};

/**
 * The table with @p id on @p page: each column named by its heading's data-column (the name it
 * has in the table's CSV) or, without one, its heading's text; each cell its whole markup, from
 * "<td" or "<th" to its end tag. Empty when the page has no such table.
 */
TableCells htmlTable(const std::string& page, const std::string& id);

/** A CSV file's rows below its heading row, each cell unquoted. */
TableCells csvTable(const std::string& csv);

#endif
