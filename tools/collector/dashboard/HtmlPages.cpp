#include "dashboard/HtmlPages.h"

#include "ingest/Json.h"

#include <QtCore/QString>

#include <algorithm>
#include <cstdio>

namespace OrbelCollector {

namespace {

const char* const kSessionNote
    = "A status report carries the totals since its host started counting, so these sums assume "
      "one status report per host session, as the library's examples send them. A host that "
      "sends several in one session is counted several times.";

std::string number(std::int64_t value)
{
    return std::to_string(value);
}

std::string cell(std::int64_t value)
{
    return "<td class=\"num\">" + number(value) + "</td>";
}

std::string textCell(const std::string& text)
{
    return "<td>" + htmlEscape(text) + "</td>";
}

std::string rowHeader(const std::string& text)
{
    return "<th scope=\"row\">" + htmlEscape(text) + "</th>";
}

std::string columnHeader(const std::string& text, bool series = true)
{
    return std::string(series ? "<th>" : "<th data-series=\"no\">") + htmlEscape(text) + "</th>";
}

std::string rateCell(std::int64_t numerator, std::int64_t denominator)
{
    return "<td class=\"num\">" + ratioText(numerator, denominator) + "</td>";
}

/** The product counters' and rates' column headers, in the order of their cells. */
std::string productCountHeaders()
{
    std::string html;
    for (const Counter& counter : kProductCounters)
        html += columnHeader(counter.label);
    for (const CounterRate& rate : kProductRates)
        html += columnHeader(rate.label);
    return html;
}

std::string productCountCells(const ProductCounts& counts)
{
    std::string html;
    for (const std::int64_t value : counts.values)
        html += cell(value);
    for (const CounterRate& rate : kProductRates)
        html += rateCell(counts.values[rate.numerator], counts.values[rate.denominator]);
    return html;
}

struct Page
{
    std::string title;
    std::string path;
};

const Page kPages[] = {
    {"Overview", "/"},
    {"Products", "/products"},
    {"Templates", "/templates"},
    {"Reports", "/reports"},
};

std::string header(const std::string& title, const std::string& path, const DashboardFilter* filter)
{
    std::string html
        = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
          "<title>"
          + htmlEscape(title)
          + " - OrbelReport</title>\n<link rel=\"stylesheet\" href=\"/static/dashboard.css\">\n"
            "</head>\n<body>\n<header>\n<h1>OrbelReport</h1>\n<nav>";
    const std::string query = filter ? "?" + filter->queryString() : std::string();
    for (const Page& page : kPages) {
        html += "<a href=\"" + htmlEscape(page.path + query) + "\""
                + (page.path == path ? " aria-current=\"page\"" : "") + ">" + page.title + "</a>";
    }
    html += "</nav>\n";
    // A form, not a link: signing out changes state, and the pages run no inline script.
    if (path != "/login")
        html += "<form class=\"signout\" method=\"post\" action=\"/logout\">"
                "<button type=\"submit\">Sign out</button></form>\n";
    return html + "</header>\n<main>\n<h2>" + htmlEscape(title) + "</h2>\n";
}

std::string countingNote(const PageContext& context)
{
    if (context.pendingReports <= 0)
        return std::string();
    return "<p class=\"note\" id=\"counting\" role=\"status\">counting "
           + number(context.countedReports) + " of "
           + number(context.countedReports + context.pendingReports)
           + " reports; the figures below are still growing</p>\n";
}

std::string footer(const PageContext& context)
{
    std::string html = "</main>\n";
    if (context.charts)
        html += "<script src=\"/static/chart.min.js\"></script>\n";
    return html + "<script src=\"/static/dashboard.js\"></script>\n</body>\n</html>\n";
}

std::string input(const char* name, const char* label, const std::string& value,
                  const char* type = "text")
{
    return std::string("<label>") + label + " <input type=\"" + type + "\" name=\"" + name
           + "\" value=\"" + htmlEscape(value) + "\"></label>\n";
}

std::string filterForm(const std::string& path, const DashboardFilter& filter, bool withType,
                       bool withGrouping, bool withLimit)
{
    std::string html = "<form class=\"filters\" method=\"get\" action=\"" + htmlEscape(path)
                       + "\">\n" + input("from", "From (UTC day)", dayText(filter.fromDay), "date")
                       + input("to", "To (UTC day)", dayText(filter.toDay), "date");
    if (withType)
        html += input("type", "Type", filter.type);
    html += input("product", "Host product (productID)", filter.product)
            + input("version", "Host version (productVersion)", filter.version);
    if (withGrouping) {
        html += "<label>Group by <select name=\"group\">";
        for (Grouping grouping : {Grouping::Day, Grouping::Week, Grouping::Month}) {
            html += std::string("<option") + (grouping == filter.grouping ? " selected" : "") + ">"
                    + groupingName(grouping) + "</option>";
        }
        html += "</select></label>\n";
    }
    if (withLimit)
        html += input("limit", "Rows", number(filter.limit), "number");
    return html + "<button type=\"submit\">Show</button>\n</form>\n"
           + "<p class=\"note\">All days are UTC days (midnight to midnight, Coordinated Universal "
             "Time), from "
           + dayText(filter.fromDay) + " to " + dayText(filter.toDay) + " inclusive.</p>\n";
}

/** A table the script turns into a chart; @p kind is "stacked-bar", "line" or "rate-line". */
std::string tableStart(const char* id, const char* caption, const char* kind)
{
    std::string html = std::string("<figure class=\"chart-and-table\">\n<table id=\"") + id + "\"";
    if (kind)
        html += std::string(" data-chart=\"") + kind + "\"";
    return html + ">\n<caption>" + caption + "</caption>\n";
}

const char* const kTableEnd = "</tbody>\n</table>\n</figure>\n";

// A report's fields are shown in full up to these bounds, which keep a page of 500 reports of
// the largest bodies small; the exports always hold everything.
constexpr size_t kShownFieldsPerReport = 100;
constexpr int kShownValueChars = 500;

std::string shownText(const std::string& text)
{
    if (text.size() <= kShownValueChars) // no more bytes than characters allowed
        return text;
    const QString wide = QString::fromStdString(text);
    return wide.size() <= kShownValueChars ? text
                                           : wide.left(kShownValueChars).toStdString() + "\u2026";
}

} // namespace

std::string htmlEscape(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string ratioText(std::int64_t numerator, std::int64_t denominator)
{
    if (denominator == 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f",
                  static_cast<double>(numerator) / static_cast<double>(denominator));
    return text;
}

std::string overviewPage(const OverviewData& data, const DashboardFilter& filter,
                         const PageContext& context)
{
    std::string html = header("Overview", "/", &filter) + countingNote(context)
                       + filterForm("/", filter, true, false, false);
    html += "<section class=\"figures\">\n<dl id=\"overview-figures\">\n"
            "<dt>Reports in the range</dt><dd id=\"reports-in-range\">"
            + number(data.reportsInRange)
            + "</dd>\n<dt>Last report received</dt><dd id=\"last-report\">"
            + (data.anyReport ? htmlEscape(formatUtc(data.lastReceivedMs)) + " (type "
                                    + htmlEscape(data.lastReceivedType) + ")"
                              : std::string("none yet"))
            + "</dd>\n<dt>Repeats dropped in the range</dt><dd id=\"repeats-dropped\">"
            + (data.counters.recorded ? number(data.counters.repeatsDropped) : "not recorded")
            + "</dd>\n<dt>Quarantined bodies in the range</dt><dd id=\"quarantined\">"
            + number(data.quarantined)
            + "</dd>\n<dt>503s answered in the range</dt><dd id=\"busy-answers\">"
            + (data.counters.recorded ? number(data.counters.busyAnswers) : "not recorded")
            + "</dd>\n</dl>\n</section>\n";

    html += tableStart("reports-per-day", "Reports per day (UTC), by type", "stacked-bar");
    html += "<thead><tr>" + columnHeader("Day (UTC)", false);
    for (const std::string& type : data.types)
        html += columnHeader(type);
    if (data.otherTypes)
        html += columnHeader("other types");
    html += columnHeader("Total", false) + "</tr></thead>\n<tbody>\n";
    for (const OverviewData::Day& day : data.days) {
        html += "<tr>" + rowHeader(dayText(day.day));
        for (std::int64_t count : day.counts)
            html += cell(count);
        html += cell(day.total) + "</tr>\n";
    }
    return html + kTableEnd + footer(context);
}

std::string productsPage(const ProductsData& data, const DashboardFilter& filter,
                         const PageContext& context)
{
    std::string html = header("Products", "/products", &filter) + countingNote(context)
                       + filterForm("/products", filter, false, true, false)
                       + "<p class=\"note\">From the "
                         "\"recommend\" reports. "
                       + kSessionNote + "</p>\n";

    html += tableStart("product-totals", "Recommended products over the range", nullptr);
    html += "<thead><tr><th>Product id</th><th>Name</th>" + productCountHeaders()
            + "<th>Reports</th></tr></thead>\n<tbody>\n";
    for (const ProductsData::Product& product : data.products) {
        html += "<tr>" + rowHeader(product.productId) + textCell(product.name)
                + productCountCells(product.counts) + cell(product.counts.reports) + "</tr>\n";
    }
    html += kTableEnd;
    if (data.productsCut)
        html += "<p class=\"note\">Only the " + number(kMaxTableProducts)
                + " most opened products are listed.</p>\n";

    const std::string period = groupingName(filter.grouping);
    for (size_t counter = 0; counter < kProductCounterCount; ++counter) {
        const std::string id
            = std::string("product-") + kProductCounters[counter].column + "-trend";
        const std::string caption = std::string(kProductCounters[counter].label) + " per " + period
                                    + " (the most opened products)";
        html += tableStart(id.c_str(), caption.c_str(), "line");
        html += "<thead><tr>" + columnHeader(period + " (UTC)", false);
        for (size_t index : data.trendProducts) {
            const ProductsData::Product& product = data.products[index];
            html += columnHeader(product.name.empty()
                                     ? product.productId
                                     : product.name + " (" + product.productId + ")");
        }
        html += "</tr></thead>\n<tbody>\n";
        for (const ProductsData::Period& row : data.periods) {
            html += "<tr>" + rowHeader(periodLabel(row.start, filter.grouping));
            for (const ProductCounts& counts : row.counts)
                html += cell(counts.values[counter]);
            html += "</tr>\n";
        }
        html += kTableEnd;
    }

    html += tableStart("product-versions", "By the host's productVersion", nullptr);
    html += "<thead><tr><th>Host version</th><th>Product id</th><th>Name</th>"
            + productCountHeaders() + "</tr></thead>\n<tbody>\n";
    for (const ProductsData::VersionRow& row : data.versions) {
        const ProductsData::Product& product = data.products[row.product];
        html += "<tr>" + rowHeader(row.hostVersion) + textCell(product.productId)
                + textCell(product.name) + productCountCells(row.counts) + "</tr>\n";
    }
    html += kTableEnd;
    if (data.versionsCut)
        html += "<p class=\"note\">Only the first " + number(kMaxVersionRows)
                + " rows are listed.</p>\n";
    return html + footer(context);
}

std::string templatesPage(const TemplatesData& data, const DashboardFilter& filter,
                          const PageContext& context)
{
    std::string html = header("Templates", "/templates", &filter) + countingNote(context)
                       + filterForm("/templates", filter, false, true, false)
                       + "<p class=\"note\">From the \"titleCredits\" reports. " + kSessionNote
                       + "</p>\n";

    html += tableStart("template-ranking", "Templates by uses over the range", nullptr);
    html += "<thead><tr><th>Rank</th><th>Template</th><th>Uses</th></tr></thead>\n<tbody>\n";
    for (size_t i = 0; i < data.templates.size(); ++i) {
        html += "<tr>" + cell(static_cast<std::int64_t>(i + 1)) + textCell(data.templates[i].name)
                + cell(data.templates[i].uses) + "</tr>\n";
    }
    html += kTableEnd;
    if (data.templatesCut)
        html += "<p class=\"note\">Only the " + number(kMaxTableTemplates)
                + " most used templates are listed.</p>\n";

    const std::string period = groupingName(filter.grouping);
    const std::string trendCaption = "Uses per " + period + " (the most used templates)";
    html += tableStart("template-trend", trendCaption.c_str(), "line");
    html += "<thead><tr>" + columnHeader(period + " (UTC)", false);
    for (size_t index : data.trendTemplates)
        html += columnHeader(data.templates[index].name);
    html += "</tr></thead>\n<tbody>\n";
    for (const TemplatesData::Period& row : data.periods) {
        html += "<tr>" + rowHeader(periodLabel(row.start, filter.grouping));
        for (std::int64_t uses : row.uses)
            html += cell(uses);
        html += "</tr>\n";
    }
    html += kTableEnd;

    const std::string changesCaption = "Texts changed per use, per " + period;
    html += tableStart("text-changes", changesCaption.c_str(), "rate-line");
    html += "<thead><tr>" + columnHeader(period + " (UTC)", false)
            + "<th data-series=\"no\">Reports</th><th data-series=\"no\">Uses</th>";
    for (const Counter& counter : kTextChangeCounters)
        html += columnHeader(counter.label);
    html += "</tr></thead>\n<tbody>\n";
    auto changesRow = [](const std::string& label, const TemplatesData::Period& row) {
        std::string line = "<tr>" + rowHeader(label) + cell(row.reports) + cell(row.allUses);
        for (const std::int64_t changes : row.changes)
            line += rateCell(changes, row.allUses);
        return line + "</tr>\n";
    };
    for (const TemplatesData::Period& row : data.periods)
        html += changesRow(periodLabel(row.start, filter.grouping), row);
    html += "</tbody>\n<tfoot>\n" + changesRow("Whole range", data.total)
            + "</tfoot>\n</table>\n</figure>\n";
    html += "<p class=\"note\">A report counts the changes of all its templates together, so "
            "the rates are per use of any template.</p>\n";
    return html + footer(context);
}

std::string reportsPage(const std::vector<StoredReport>& rows, const DashboardFilter& filter,
                        const PageContext& context)
{
    std::string html = header("Reports", "/reports", &filter)
                       + filterForm("/reports", filter, true, false, true);
    const std::string query = filter.queryString();
    html += "<p class=\"exports\">Every report of this filter: <a id=\"export-csv\" href=\""
            + htmlEscape("/api/export.csv?" + query) + "\">CSV</a> <a id=\"export-json\" href=\""
            + htmlEscape("/api/export.jsonl?" + query) + "\">JSON lines</a></p>\n";
    html += tableStart("reports", "The newest reports", nullptr);
    html += "<thead><tr><th>Id</th><th>Received (UTC)</th><th>Type</th><th>Product</th>"
            "<th>Version</th><th>Fields</th></tr></thead>\n<tbody>\n";
    for (const StoredReport& row : rows) {
        html += "<tr>" + cell(row.id) + textCell(formatUtc(row.receivedAtMs)) + textCell(row.type)
                + textCell(row.productId) + textCell(row.productVersion)
                + "<td><dl class=\"fields\">";
        std::vector<FormItem> fields;
        decodeFieldsJson(row.fieldsJson, &fields);
        const size_t shown = std::min(fields.size(), kShownFieldsPerReport);
        for (size_t i = 0; i < shown; ++i) {
            html += "<dt>" + htmlEscape(shownText(fields[i].key)) + "</dt><dd>"
                    + htmlEscape(shownText(fields[i].value)) + "</dd>";
        }
        html += "</dl>";
        if (fields.size() > shown)
            html += "<p class=\"note\">" + number(static_cast<std::int64_t>(fields.size() - shown))
                    + " more fields are in the exports.</p>";
        html += "</td></tr>\n";
    }
    return html + kTableEnd + footer(context);
}

std::string loginPage(const std::string& message)
{
    std::string html = header("Sign in", "/login", nullptr);
    if (!message.empty())
        html += "<p class=\"problem\">" + htmlEscape(message) + "</p>\n";
    return html
           + "<form class=\"login\" method=\"post\" action=\"/login\">\n"
             "<label>Dashboard token <input type=\"password\" name=\"token\" "
             "autocomplete=\"current-password\" required></label>\n"
             "<button type=\"submit\">Sign in</button>\n</form>\n</main>\n</body>\n</html>\n";
}

std::string problemPage(const std::string& title, const std::string& message)
{
    return header(title, "", nullptr) + "<p class=\"problem\">" + htmlEscape(message)
           + "</p>\n</main>\n</body>\n</html>\n";
}

} // namespace OrbelCollector
