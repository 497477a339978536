/*
 * Turns an HTML table or a CSV text into the same TableCells form, so that tests can look up
 * values by row and column name in either. The HTML side is a plain text search that relies on the
 * markup the pages write, not a general parser. HTML body cells keep their tags, while CSV cells
 * are unquoted text.
 */
#include "support/DashboardTables.h"

#include <algorithm>

namespace {

// Differs from an empty string, so a test can tell a missing cell from an empty one.
const char kNoCell[] = "(no such cell)";

/** The cells of one "<tr>...</tr>" in their order, each from its start tag to its end tag. */
std::vector<std::string> rowCells(const std::string& row)
{
    std::vector<std::string> cells;
    size_t at = 0;
    for (;;) {
        const size_t th = row.find("<th", at);
        const size_t td = row.find("<td", at);
        // npos is the largest size_t, so the minimum picks whichever tag exists and is npos only
        // when neither does.
        const size_t start = std::min(th, td);
        if (start == std::string::npos)
            return cells;
        const char* endTag = start == th ? "</th>" : "</td>";
        const size_t end = row.find(endTag, start);
        if (end == std::string::npos)
            return cells;
        // Both end tags are five characters long.
        at = end + 5;
        cells.push_back(row.substr(start, at - start));
    }
}

/** What a heading's cell names: its data-column, or else its text without tags. */
std::string headingName(const std::string& cell)
{
    const std::string attribute = " data-column=\"";
    const size_t named = cell.find(attribute);
    const size_t tagEnd = cell.find('>');
    // The attribute counts only inside the cell's own start tag, not in an element nested in the
    // heading.
    if (named != std::string::npos && named < tagEnd) {
        const size_t from = named + attribute.size();
        return cell.substr(from, cell.find('"', from) - from);
    }
    std::string text;
    bool inTag = false;
    for (size_t i = tagEnd + 1; i < cell.size(); ++i) {
        if (cell[i] == '<')
            inTag = true;
        else if (cell[i] == '>')
            inTag = false;
        else if (!inTag)
            text += cell[i];
    }
    return text;
}

std::vector<std::string> rowsBetween(const std::string& html, size_t from, size_t to)
{
    std::vector<std::string> rows;
    // A failed search gives npos, which is never below the limit, so it ends the loop too.
    for (size_t at = html.find("<tr", from); at < to; at = html.find("<tr", at)) {
        const size_t end = html.find("</tr>", at);
        if (end == std::string::npos || end > to)
            break;
        rows.push_back(html.substr(at, end - at));
        at = end;
    }
    return rows;
}

} // namespace

size_t TableCells::columnIndex(const std::string& name) const
{
    for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i] == name)
            return i;
    }
    // One past the last index stands for an unknown name.
    return columns.size();
}

std::string TableCells::cell(size_t row, const std::string& name) const
{
    const size_t index = columnIndex(name);
    // The index is checked against this row's own length, so a row shorter than the headings gives
    // the marker as well.
    if (row >= rows.size() || index >= rows[row].size())
        return kNoCell;
    return rows[row][index];
}

std::vector<std::string> TableCells::column(const std::string& name) const
{
    std::vector<std::string> cells;
    for (size_t row = 0; row < rows.size(); ++row)
        cells.push_back(cell(row, name));
    return cells;
}

TableCells htmlTable(const std::string& page, const std::string& id)
{
    TableCells table;
    const size_t start = page.find("<table id=\"" + id + "\"");
    if (start == std::string::npos)
        return table;
    const size_t end = page.find("</table>", start);
    const size_t head = page.find("<thead>", start);
    const size_t body = page.find("<tbody>", start);
    // A missing section is npos and so greater than the end, which lets one comparison reject both
    // an absent section and one that belongs to a later table.
    if (end == std::string::npos || head > end || body > end)
        return table;
    const std::vector<std::string> headings = rowsBetween(page, head, body);
    if (headings.empty())
        return table;
    for (const std::string& heading : rowCells(headings.front()))
        table.columns.push_back(headingName(heading));
    for (const std::string& row : rowsBetween(page, body, page.find("</tbody>", body)))
        table.rows.push_back(rowCells(row));
    return table;
}

TableCells csvTable(const std::string& csv)
{
    std::vector<std::vector<std::string>> lines(1);
    std::string cell;
    bool quoted = false;
    for (size_t i = 0; i < csv.size(); ++i) {
        const char c = csv[i];
        // Inside quotes, commas and line breaks are ordinary text and a doubled quote stands for
        // one: "a, ""quoted"" note" becomes a, "quoted" note.
        if (quoted) {
            if (c == '"' && i + 1 < csv.size() && csv[i + 1] == '"')
                cell += csv[++i];
            else if (c == '"')
                quoted = false;
            else
                cell += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            lines.back().push_back(cell);
            cell.clear();
        } else if (c == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n') {
            // Only CR and LF together end a line; either one alone stays in the cell.
            lines.back().push_back(cell);
            cell.clear();
            lines.emplace_back();
            ++i;
        } else {
            cell += c;
        }
    }
    // Keeps a last line that has no line break after it. After a final line break the line opened
    // for more cells is still empty, and is dropped below.
    if (!cell.empty() || !lines.back().empty())
        lines.back().push_back(cell);
    if (lines.back().empty())
        lines.pop_back();
    TableCells table;
    if (lines.empty())
        return table;
    table.columns = lines.front();
    table.rows.assign(lines.begin() + 1, lines.end());
    return table;
}
