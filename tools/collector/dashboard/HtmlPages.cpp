/*
 * Builds the dashboard's pages as HTML strings out of figures that callers have already queried, a
 * DashboardFilter and a PageContext. A page runs top to bottom: header() opens the document and
 * its main element, filterForm() repeats the filter, tables are written between tableStart() and
 * kTableEnd, and footer() closes main and loads the scripts. Cell helpers write each figure twice,
 * as text for people and as data-value for sorting and charts. Everything is plain concatenation,
 * so text from reports or from the address has to pass through htmlEscape() exactly once on its
 * way in. Where a range includes today, totals cover the whole range while changes use separate
 * "compared" figures, so the two need not tally.
 */
#include "dashboard/HtmlPages.h"

#include "BasePath.h"
#include "dashboard/ChangeValues.h"
#include "format/Json.h"

#include <QtCore/QString>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace OrbelCollector {

namespace {

// Written into the pages as it stands, so it must stay free of characters that HTML would need
// escaped. An example of what it warns about: a host that sends totals of 3 and then 5 in one
// session adds 8 to the sums, though 5 things happened.
const char* const kSessionNote
    = "A status report carries the totals since its host started counting, so these sums assume "
      "one status report per host session, as the library's examples send them. A host that "
      "sends several in one session is counted several times.";

// For visible text. A data-value takes the plain digits instead, since the commas would get in the
// way of reading it as a number.
std::string number(std::int64_t value)
{
    return groupedNumber(value);
}

/** A number cell: the text for people, data-value for sorting and the charts. */
std::string cell(std::int64_t value)
{
    // 1234 becomes data-value="1234" with the text "1,234".
    return "<td class=\"num\" data-value=\"" + std::to_string(value) + "\">" + number(value)
           + "</td>";
}

// Rounds to the given number of decimals. A small negative value keeps its sign, so -0.04 with one
// decimal gives "-0.0"; callers test for that text and for "0.0", which relies on a numeric locale
// with a decimal point.
std::string fixed(double value, int decimals)
{
    // Room for the largest percentage two 64-bit counts can give, about 21 digits, with sign,
    // point and four decimals. snprintf() would cut a longer text rather than write past the end.
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

/** "1.25" opens per report: a host version with fewer hosts is not made to look worse. */
std::string perReportCell(std::int64_t count, std::int64_t reports)
{
    // Without reports there is no ratio to give. The empty data-value keeps the cell apart from a
    // real 0, which means reports without a single open or use.
    if (reports == 0)
        return "<td class=\"num\" data-value=\"\">-</td>";
    // 5 opens in 4 reports give data-value="1.2500" and the text "1.25". Both counts are converted
    // first, as an integer division would give 1.
    const double value = static_cast<double>(count) / static_cast<double>(reports);
    return "<td class=\"num\" data-value=\"" + fixed(value, 4) + "\">" + fixed(value, 2) + "</td>";
}

/** A change in percent as a cell: an arrow only where it rounds to something, the exact value to
 * sort by. */
std::string percentChangeCell(double percent)
{
    // Rounded before the arrow is chosen, so that arrow and text agree: 0.04 gives "0.0" and no
    // arrow, 0.06 gives "0.1" and an arrow up.
    const std::string rounded = fixed(percent, 1);
    const bool up = percent > 0 && rounded != "0.0";
    // A small fall such as -0.04 rounds to "-0.0", with the sign, so that is the text to compare
    // with here. The cell then shows a plain "0.0%", while data-value keeps -0.0400 for sorting.
    const bool down = percent < 0 && rounded != "-0.0";
    // A rise needs its plus sign added; a fall already has its minus from fixed().
    return std::string("<td class=\"num delta")
           + (up     ? " up"
              : down ? " down"
                     : "")
           + "\" data-value=\"" + fixed(percent, 4) + "\">"
           + (up     ? "\u25b2 +"
              : down ? "\u25bc "
                     : "")
           + (up || down ? rounded : std::string("0.0")) + "%</td>";
}

/** The change of a per-report figure, in percent of what it was. */
std::string perReportChangeCell(std::int64_t count, std::int64_t reports,
                                std::int64_t previousCount, std::int64_t previousReports)
{
    // Compares ratios, not counts, so a version that merely has more hosts does not seem to rise:
    // 12 opens in 4 reports against 10 in 4 is 3.00 against 2.50, or +20.0%.
    const double percent = perReportChange(count, reports, previousCount, previousReports);
    // NaN means there is no change to state. It has to be caught here: percentChangeCell() would
    // find it neither up nor down, show "0.0%" and write "nan" into data-value.
    if (std::isnan(percent))
        return "<td class=\"num delta\" data-value=\"\">-</td>";
    return percentChangeCell(percent);
}

/** A change from one range to the previous, as a page shows it. */
struct Change
{
    std::string text;      // with an arrow, so it reads without its colour
    const char* direction; // a class: "up", "down" or ""
    std::string value;     // for sorting
};

// The one place that turns two counts into a change, shared by deltaCell() and deltaText(), so
// tables and running text word it alike.
Change changeOf(std::int64_t now, std::int64_t before)
{
    // A count that grew from zero has no percentage, so this case must come before
    // percentChange(). Zero after zero shows "-" and sorts with the unchanged rows at 0; anything
    // new shows "new" and gets 1e15, which puts it above ordinary percentages when sorted.
    if (before == 0)
        return now == 0 ? Change{"-", "", "0"} : Change{"\u25b2 new", "up", "1e15"};
    const double percent = percentChange(now, before);
    // The counts decide the direction here, not the rounded text as in percentChangeCell(). 150
    // after 100 reads "+50.0%" with an arrow up; a rise of 1 on 100,000 keeps its arrow although
    // its text rounds to +0.0%.
    if (now > before)
        return {"\u25b2 +" + fixed(percent, 1) + "%", "up", fixed(percent, 4)};
    if (now < before)
        return {"\u25bc " + fixed(percent, 1) + "%", "down", fixed(percent, 4)};
    // Reached with equal counts that are not zero; zero after zero has returned "-" above.
    return {"0.0%", "", "0"};
}

// Nothing is escaped here because changeOf() builds all three parts from constants and digits. An
// empty direction leaves a trailing space in the class attribute, which HTML ignores.
std::string deltaCell(std::int64_t now, std::int64_t before)
{
    const Change change = changeOf(now, before);
    return std::string("<td class=\"num delta ") + change.direction + "\" data-value=\""
           + change.value + "\">" + change.text + "</td>";
}

// The same change without a cell around it, for figures and captions. The arrow goes along with
// it, so the direction reads without any colour.
std::string deltaText(std::int64_t now, std::int64_t before)
{
    return changeOf(now, before).text;
}

/** Where a range has no whole day to compare (today alone), no change is shown at all. */
const char* const kNoChangeCell = "<td class=\"num delta\" data-value=\"\">-</td>";

/** A percentage of change against all rows' change (+0.0% moved with them). */
std::string againstVolumeCell(double change)
{
    // NaN stands for a row that has no change to compare. This test and the next must come before
    // percentChangeCell(), which can format neither NaN nor infinity as a percentage.
    if (std::isnan(change))
        return kNoChangeCell;
    // Infinity is what a row that grew from nothing has. It gets the same text and the same sort
    // value, 1e15, as in changeOf(), so new rows look alike in both change columns.
    if (std::isinf(change))
        return "<td class=\"num delta up\" data-value=\"1e15\">\u25b2 new</td>";
    // The change is a fraction, so 0.25 becomes "+25.0%".
    return percentChangeCell(100.0 * change);
}

// For text that reports carry, such as product names, types and versions. It takes the raw text;
// text that is already escaped would be escaped twice.
std::string textCell(const std::string& text)
{
    return "<td>" + htmlEscape(text) + "</td>";
}

// scope="row" tells screen readers that this cell names the rest of its row. The text is escaped
// here, so callers pass it raw.
std::string rowHeader(const std::string& text)
{
    return "<th scope=\"row\">" + htmlEscape(text) + "</th>";
}

/** A link to one product's or template's own page (@p path), over the same filter. */
std::string itemLink(const char* path, const DashboardFilter& filter, const std::string& base,
                     const std::string& id, const std::string& text)
{
    // A copy, so that the filter of the page being drawn stays as it is. The item's id travels in
    // pick, and the rest of the filter goes along unchanged.
    DashboardFilter item = filter;
    item.pick = id;
    // The inner brackets matter: path is a char pointer, and path + "?" would add two pointers,
    // which does not compile. Escaping comes last, over the whole address, and turns the & between
    // parameters into &amp;.
    return "<a href=\"" + htmlEscape(underBasePath(base, path + ("?" + item.queryString()))) + "\">"
           + htmlEscape(text) + "</a>";
}

// For items whose id is also what people read, as with templates, which are known by name.
std::string itemLink(const char* path, const DashboardFilter& filter, const std::string& base,
                     const std::string& id)
{
    return itemLink(path, filter, base, id, id);
}

// With series false the column is marked data-series="no". Callers do that for columns that are
// not lines or bars of their own: the period, totals, and figures in another unit than the
// chart's.
std::string columnHeader(const std::string& text, bool series = true)
{
    return std::string(series ? "<th>" : "<th data-series=\"no\">") + htmlEscape(text) + "</th>";
}

/** A sortable table's heading, with the name of its column in the table's CSV (its sort key in
 * the page's address and in the CSV's, and how a test pairs the two). */
std::string sortHeader(const std::string& text, const std::string& csvColumn,
                       const char* className = nullptr)
{
    // className is written unescaped, so it has to be a literal from this file; with nullptr the
    // attribute is left out.
    return std::string("<th") + (className ? std::string(" class=\"") + className + "\"" : "")
           + " data-column=\"" + htmlEscape(csvColumn) + "\">" + htmlEscape(text) + "</th>";
}

// Declared ahead because productCountCells() needs it, while its definition stands further down,
// after htmlEscape(). The unnamed namespace there is the same one as here, so the two match.
std::string rateCell(std::int64_t numerator, std::int64_t denominator);

/** The change of a rate, in percentage points. */
std::string pointsCell(std::int64_t numerator, std::int64_t denominator,
                       std::int64_t previousNumerator, std::int64_t previousDenominator)
{
    // Points are the difference of two percentages: 145 of 1,000 after 120 of 1,000 is 14.5% after
    // 12.0%, so +2.5 pt, where a relative change would say +20.8%.
    const double points
        = pointsChange(numerator, denominator, previousNumerator, previousDenominator);
    // A rate without a denominator on either side leaves nothing to subtract. As in
    // perReportChangeCell(), NaN must not get as far as the formatting below.
    if (std::isnan(points))
        return "<td class=\"num delta\" data-value=\"\">-</td>";
    // The same rounding rule as in percentChangeCell(): no arrow for a change that shows as 0.0,
    // and the finer value kept in data-value.
    const std::string rounded = fixed(points, 1);
    const bool up = points > 0 && rounded != "0.0";
    const bool down = points < 0 && rounded != "-0.0";
    return std::string("<td class=\"num delta")
           + (up     ? " up"
              : down ? " down"
                     : "")
           + "\" data-value=\"" + fixed(points, 4) + "\">"
           + (up     ? "\u25b2 +"
              : down ? "\u25bc "
                     : "")
           + (up || down ? rounded : std::string("0.0")) + " pt</td>";
}

/** The product counters' and rates' column headers, in the order of their cells; with the
 * previous range's change beside each when @p deltas. */
std::string productCountHeaders(bool deltas)
{
    std::string html;
    // The visible heading is the same short "vs previous" for each change, so the column name has
    // to tell them apart: it carries the counter's or rate's label and the unit. Without deltas
    // this yields nothing, and the loops below need no second form.
    const auto delta = [deltas](const std::string& label, const char* unit) {
        return deltas ? sortHeader("vs previous", label + " vs previous (" + unit + ")", "delta")
                      : std::string();
    };
    for (const Counter& counter : kProductCounters)
        html += sortHeader(counter.label, counter.label) + delta(counter.label, "%");
    // The unit is added to the column name and not to the visible heading, because the cells
    // themselves already show a percent sign.
    for (const CounterRate& rate : kProductRates)
        html += sortHeader(rate.label, std::string(rate.label) + " (%)") + delta(rate.label, "pt");
    return html;
}

/** The counters and rates of @p counts; with @p compared, each change from @p previous to it
 * beside them (or "-" where the filter has no whole day to compare). */
struct CountChanges
{
    // The figures to measure the change from, which may cover fewer days than the counts shown.
    // Null leaves the change cells out, so the headings must then come from
    // productCountHeaders(false). The struct borrows both pointers; the caller's figures must
    // outlive the call.
    const ProductCounts* compared;
    // Read when compared is set and comparable is true, and must not be null then.
    const ProductCounts* previous;
    // False still writes a "-" for each change, so that the row keeps as many cells as the table
    // has headings.
    bool comparable;
};

// Writes the cells in the order of productCountHeaders(): the counters, then the rates, each
// followed by its change. Total and change can rest on different days: with 120 shown, 100
// compared and 80 before, the cell beside 120 says +25.0%, not +50.0%.
std::string productCountCells(const ProductCounts& counts, const CountChanges& changes)
{
    std::string html;
    const ProductCounts* now = changes.compared;
    const ProductCounts* previous = changes.previous;
    for (size_t i = 0; i < kProductCounterCount; ++i) {
        html += cell(counts.values[i]);
        if (now)
            html += changes.comparable ? deltaCell(now->values[i], previous->values[i])
                                       : kNoChangeCell;
    }
    // A rate names its two counters by their index in values, so no rate is stored: it is worked
    // out from the summed counts, which weighs busy days properly where an average of daily rates
    // would not.
    for (const CounterRate& rate : kProductRates) {
        html += rateCell(counts.values[rate.numerator], counts.values[rate.denominator]);
        if (now)
            html += changes.comparable
                        ? pointsCell(now->values[rate.numerator], now->values[rate.denominator],
                                     previous->values[rate.numerator],
                                     previous->values[rate.denominator])
                        : kNoChangeCell;
    }
    return html;
}

// An entry of the navigation bar. The path stands without the base path, which header() adds, and
// the title is written unescaped, so it must be plain text.
struct Page
{
    std::string title;
    std::string path;
};

// In the order in which the bar shows them. The pages of a single product or template and the
// sign-in page are not listed, so none of the links is marked as current on those.
const Page kPages[] = {
    {"Overview", "/"},
    {"Products", "/products"},
    {"Templates", "/templates"},
    {"Reports", "/reports"},
};

// Opens html, body and main and leaves them open; footer(), or the page itself where it has no
// scripts, must close them. The title is escaped here, so callers pass it raw. A null filter gives
// links without a query, for pages shown apart from any filter. An empty path marks no link as
// current but keeps the sign-out button.
std::string header(const std::string& title, const std::string& path, const DashboardFilter* filter,
                   const std::string& base)
{
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                       "<title>"
                       + htmlEscape(title)
                       + " - OrbelReport</title>\n<link rel=\"stylesheet\" href=\""
                       + htmlEscape(underBasePath(base, "/static/dashboard.css"))
                       + "\">\n</head>\n<body>\n<header>\n<h1>OrbelReport</h1>\n<nav>";
    // Moving from one page to another keeps the range and the rest of the filter, because each
    // link repeats the query.
    const std::string query = filter ? "?" + filter->queryString() : std::string();
    for (const Page& page : kPages) {
        html += "<a href=\"" + htmlEscape(underBasePath(base, page.path + query)) + "\""
                + (page.path == path ? " aria-current=\"page\"" : "") + ">" + page.title + "</a>";
    }
    html += "</nav>\n";
    // A form, not a link: signing out changes state, and the pages run no inline script.
    if (path != "/login")
        html += "<form class=\"signout\" method=\"post\" action=\""
                + htmlEscape(underBasePath(base, "/logout"))
                + "\"><button type=\"submit\">Sign out</button></form>\n";
    return html + "</header>\n<main>\n<h2>" + htmlEscape(title) + "</h2>\n";
}

// Empty once nothing is pending, so it can be put into each page of totals unconditionally. The
// list of single reports does without it, as it shows no sums that could still grow.
std::string countingNote(const PageContext& context)
{
    if (context.pendingReports <= 0)
        return std::string();
    // The second number is the sum of both counts: 1,200 counted with 300 pending reads "counting
    // 1,200 of 1,500 reports".
    return "<p class=\"note\" id=\"counting\" role=\"status\">counting "
           + number(context.countedReports) + " of "
           + number(context.countedReports + context.pendingReports)
           + " reports; the figures below are still growing</p>\n";
}

// Closes what header() opened. Scripts come last in the body, so the tables are already parsed
// when they run.
std::string footer(const PageContext& context)
{
    std::string html = "</main>\n";
    // The chart library has to come before dashboard.js: plain script elements run in document
    // order, and the second one can then rely on the first. Pages that draw no charts are spared
    // the download.
    if (context.charts)
        html += "<script src=\""
                + htmlEscape(underBasePath(context.basePath, "/static/chart.min.js"))
                + "\"></script>\n";
    return html + "<script src=\""
           + htmlEscape(underBasePath(context.basePath, "/static/dashboard.js"))
           + "\"></script>\n</body>\n</html>\n";
}

// The value is escaped here; label, name and type are not. A label that contains more than fixed
// text, such as the time zone, must therefore be escaped by the caller, as filterForm() does.
std::string input(const char* name, const std::string& label, const std::string& value,
                  const char* type = "text")
{
    return "<label>" + label + " <input type=\"" + type + "\" name=\"" + name + "\" value=\""
           + htmlEscape(value) + "\"></label>\n";
}

/** Links to the same view over each named range, the one shown marked. */
std::string presetLinks(const std::string& path, const DashboardFilter& filter,
                        const std::string& base)
{
    std::string html = "<nav class=\"presets\" aria-label=\"Date range\">";
    for (const PresetChoice& choice : kPresetChoices) {
        // A fresh copy for each link, so that the preset is the one thing that differs and the
        // product, version and other choices survive a change of range.
        DashboardFilter other = filter;
        other.preset = choice.preset;
        html += "<a href=\"" + htmlEscape(underBasePath(base, path + "?" + other.queryString()))
                + "\"" + (choice.preset == filter.preset ? " aria-current=\"true\"" : "") + ">"
                + choice.label + "</a>";
    }
    return html + "</nav>\n";
}

// Which inputs filterForm() adds to the dates, product and version that each form has; everything
// is off by default. Some callers fill it by position, {true} for the type and {true, false, true}
// for type and limit, so the order of the first three members must not change.
struct FormFields
{
    bool type = false;
    bool grouping = false;
    bool limit = false;
    const char* minVolume = nullptr; // its label, when the page has a rate to filter
    const char* pick = nullptr;      // its label, when the page draws a chosen trend
    bool versions = false;
};

/** What a day is on the pages: the zone whose midnights bound it. */
std::string dayNote(const DashboardFilter& filter)
{
    // A filter without a zone is treated as UTC, so the pointer is tested before it is used. The
    // UTC wording also leaves out the remark on clock changes, which UTC days do not have.
    if (!filter.zone || filter.zone->name() == kUtcZoneName)
        return "All days are UTC days (midnight to midnight, Coordinated Universal Time)";
    return "All days are " + htmlEscape(filter.zone->name())
           + " days (local midnight to midnight; a day that changes the clocks has 23 or 25 "
             "hours)";
}

/** The heading of a column of days, weeks or months: " (UTC)" or " (Europe/Berlin)". */
std::string zoneSuffix(const DashboardFilter& filter)
{
    return " (" + htmlEscape(filter.timeZoneName()) + ")";
}

/** What the changes beside each total compare, like for like while today is being counted. */
std::string comparisonNote(const DashboardFilter& filter)
{
    // Three cases: no whole day to compare, whole ranges compared, and a range cut short because
    // today is in it. The wording has to agree with the change cells, which go by hasComparison()
    // too.
    const std::string previous
        = dayText(filter.previousFromDay()) + " to " + dayText(filter.previousToDay());
    // Tested first, because without a whole day neither sentence below would name a real
    // comparison.
    if (!filter.hasComparison())
        return "Today (" + dayText(filter.todayDay)
               + ") is still being counted: no changes are shown until a whole day can be "
                 "compared.";
    // Nothing was cut off, so the whole range shown is what gets compared and its dates need no
    // repeating.
    if (!filter.comparisonCut())
        return "Changes are against " + previous + ".";
    return "Today (" + dayText(filter.todayDay)
           + ") is still being counted, so changes compare whole days only: "
           + dayText(filter.fromDay) + " to " + dayText(filter.comparedToDay()) + " against "
           + previous + ".";
}

// Writes the preset links, the form and the note on days and comparison. The form uses GET, so the
// filter ends up in the address, where it can be bookmarked. A browser submits just the inputs the
// form holds, so what has none here, such as the preset, is not carried over and the two dates set
// the range.
std::string filterForm(const std::string& path, const DashboardFilter& filter,
                       const FormFields& fields, const std::string& base)
{
    std::string html = presetLinks(path, filter, base)
                       + "<form class=\"filters\" method=\"get\" action=\""
                       + htmlEscape(underBasePath(base, path)) + "\">\n"
                       + input("from", "From (" + htmlEscape(filter.timeZoneName()) + " day)",
                               dayText(filter.fromDay), "date")
                       + input("to", "To (" + htmlEscape(filter.timeZoneName()) + " day)",
                               dayText(filter.toDay), "date");
    if (fields.type)
        html += input("type", "Type", filter.type);
    html += input("product", "Host product (productID)", filter.product)
            + input("version", "Host version (productVersion)", filter.version);
    if (fields.grouping) {
        html += "<label>Group by <select name=\"group\">";
        // The options have no value attribute, so the browser submits their text: what
        // groupingName() returns is both the label and the value of "group" in the address.
        for (Grouping grouping : {Grouping::Day, Grouping::Week, Grouping::Month}) {
            html += std::string("<option") + (grouping == filter.grouping ? " selected" : "") + ">"
                    + groupingName(grouping) + "</option>";
        }
        html += "</select></label>\n";
    }
    // The "exact" option needs no mark of its own, since a browser takes the first option when
    // none is selected.
    if (fields.versions) {
        html
            += std::string("<label>Host versions <select name=\"versions\"><option value=\"exact\">"
                           "as reported</option><option value=\"minor\"")
               + (filter.versionsByMinor ? " selected" : "")
               + ">by major.minor</option></select></label>\n";
    }
    // The label doubles as the switch: null means that the page has no such filter. The same goes
    // for pick below.
    if (fields.minVolume)
        html += input("min", fields.minVolume, std::to_string(filter.minVolume), "number");
    if (fields.pick)
        html += input("pick", fields.pick, filter.pick);
    if (fields.limit)
        html += input("limit", "Rows", std::to_string(filter.limit), "number");
    html += "<button type=\"submit\">Show</button>\n"
            "<p class=\"loading\" role=\"status\" aria-live=\"polite\"></p>\n</form>\n"
            "<p class=\"note\">"
            + dayNote(filter) + ", from " + dayText(filter.fromDay) + " to " + dayText(filter.toDay)
            + " inclusive. <span id=\"comparison\">" + comparisonNote(filter) + "</span>";
    return html + "</p>\n";
}

/** A period's row header, marked when the period is cut by the range or still being counted. */
std::string periodHeader(std::int64_t start, const DashboardFilter& filter)
{
    // A period starts on the day number start and ends before next. Day numbers count whole days,
    // so plain arithmetic on them is not upset by days of 23 or 25 hours.
    std::string label = periodLabel(start, filter.grouping);
    // The first day after the period. For a month, 32 days after its first day is in the next
    // month whatever its length: the 2nd after a month of 31 days, the 5th after one of 28.
    // periodStart() then goes back to the 1st. This needs start to be the first day of its period.
    const std::int64_t next = filter.grouping == Grouping::Day ? start + 1
                              : filter.grouping == Grouping::Week
                                  ? start + 7
                                  : periodStart(start + 32, Grouping::Month);
    // next belongs to the following period, hence the strict comparison at that end.
    const bool today = start <= filter.todayDay && filter.todayDay < next;
    // True when the range leaves out some of the period's days. For a week of days 100 to 106, a
    // range starting at 102 cuts its front and one ending at 105 cuts its end, as next - 1 is 106.
    // Such a row would otherwise look like a drop.
    const bool cut = start < filter.fromDay || next - 1 > filter.toDay;
    // A single day can be unfinished but not cut by a range of whole days that contains it, so it
    // gets the clearer wording.
    if (filter.grouping == Grouping::Day && today)
        label += " (today, so far)";
    else if (today || cut)
        label += " (partial)";
    return std::string("<th scope=\"row\"") + (today || cut ? " class=\"partial\"" : "") + ">"
           + htmlEscape(label) + "</th>";
}

/** What an empty table says instead of nothing. */
std::string emptyNote(bool empty, const char* what)
{
    // Returns an empty string when there are rows, so that callers can append it without a test.
    // The text is written unescaped and is meant to be fixed text.
    return empty ? std::string("<p class=\"empty\">") + what + "</p>\n" : std::string();
}

/** A table the script turns into a chart; @p kind is "stacked-bar", "line", "rate-line" (in
 * percent) or "ratio-line" (a plain ratio). */
std::string tableStart(const char* id, const std::string& caption, const char* kind)
{
    // A table without a chart is a summary: its rows sort by any column.
    std::string html
        = std::string("<figure class=\"chart-and-table\">\n<div class=\"scroll\">"
                      "<table id=\"")
          + id + "\""
          + (kind ? std::string(" data-chart=\"") + kind + "\"" : " class=\"sortable\"");
    // The caption goes in unescaped, so a caller escapes whatever in it is not fixed text. Figure,
    // div and table stay open: the caller adds thead and tbody, and kTableEnd closes the lot.
    return html + ">\n<caption>" + caption + "</caption>\n";
}

/** The table's rows as CSV, for the same filter. */
std::string csvLink(const char* id, const DashboardFilter& filter, const std::string& base)
{
    // The table's id on the page is also its name in the CSV address, so renaming a table means
    // changing both ends. The query is the page's own, so that the CSV follows the same filter.
    return std::string("<p class=\"table-csv\"><a href=\"")
           + htmlEscape(underBasePath(base, std::string("/api/table.csv?table=") + id + "&"
                                                + filter.queryString()))
           + "\">CSV of this table</a></p>\n";
}

// Closes the elements in the reverse order of tableStart(), with the caller's tbody first. A table
// that adds a tfoot has to write its own ending, because its tbody is closed earlier.
const char* const kTableEnd = "</tbody>\n</table></div>\n</figure>\n";

// A report's fields are shown in full up to these bounds, which keep a page of 500 reports of
// the largest bodies small; the exports always hold everything.
constexpr size_t kShownFieldsPerReport = 100;
// Counted in UTF-16 units, as QString::size() counts, not in bytes.
constexpr int kShownValueChars = 500;

// Shortens a long text for display and marks the cut with an ellipsis. It works on raw text and
// must be applied before htmlEscape(), or the cut could fall inside an entity such as &amp;.
std::string shownText(const std::string& text)
{
    if (text.size() <= kShownValueChars) // no more bytes than characters allowed
        return text;
    // Measured and cut as UTF-16, so that a character of two or three UTF-8 bytes is not torn
    // apart. 500 letters of two bytes each make 1,000 bytes but 500 units, and are returned whole.
    const QString wide = QString::fromStdString(text);
    return wide.size() <= kShownValueChars ? text
                                           : wide.left(kShownValueChars).toStdString() + "\u2026";
}

} // namespace

// Makes text fit for element content and for quoted attributes, hence both kinds of quotes. It can
// go byte by byte through UTF-8, since the five characters are ASCII and do not occur inside
// longer sequences. It must be applied once: a second pass would turn &lt; into &amp;lt; and show
// the entity to the reader.
std::string htmlEscape(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        // Each character is replaced in a single pass, so the & of an entity just written is not
        // itself escaped, as could happen with one replacement run after another.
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
            // The numeric form, because &apos; is not among the entities of HTML 4.
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

namespace {

std::string rateCell(std::int64_t numerator, std::int64_t denominator)
{
    // The volume stays beside the rate: 100% of 2 and 7% of 50,000 are different answers.
    if (denominator == 0)
        return "<td class=\"num\" data-value=\"\">-</td>";
    // 7 of 300 give data-value="2.3333" and the text "2.3% of 300": more decimals to sort by than
    // to read, so that rates that look equal still have an order.
    return "<td class=\"num\" data-value=\""
           + fixed(100.0 * static_cast<double>(numerator) / static_cast<double>(denominator), 4)
           + "\">" + percentText(numerator, denominator) + " <span class=\"volume\">of "
           + number(denominator) + "</span></td>";
}

} // namespace

// Puts a comma between groups of three digits. It works on the decimal text and not on the number,
// so the smallest 64-bit value, which has no positive counterpart, needs no special care.
std::string groupedNumber(std::int64_t value)
{
    const std::string digits = std::to_string(value);
    // The minus sign is copied first and left out of the grouping, or -123456 could get a comma
    // right behind its sign.
    const size_t sign = value < 0 ? 1 : 0;
    std::string grouped = digits.substr(0, sign);
    for (size_t i = sign; i < digits.size(); ++i) {
        // A comma goes where the digits still to come are a multiple of three, except before the
        // first digit. For -1234567, eight characters long, that is at index 2 with six left and
        // at index 5 with three left, which gives -1,234,567.
        if (i > sign && (digits.size() - i) % 3 == 0)
            grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

// The percentage as text, with one decimal: 1 of 8 is "12.5%". A zero denominator gives "-", since
// there is no rate to state. The result holds nothing that HTML needs escaped.
std::string percentText(std::int64_t numerator, std::int64_t denominator)
{
    if (denominator == 0)
        return "-";
    char text[48];
    std::snprintf(text, sizeof text, "%.1f%%",
                  100.0 * static_cast<double>(numerator) / static_cast<double>(denominator));
    return text;
}

// Shows the range's reports at a glance: the figures first, then one stacked bar per day, split by
// type. Of the optional inputs its form has just the type.
std::string overviewPage(const OverviewData& data, const DashboardFilter& filter,
                         const PageContext& context)
{
    std::string html = header("Overview", "/", &filter, context.basePath) + countingNote(context)
                       + filterForm("/", filter, FormFields{true}, context.basePath);
    // The change is taken from reportsCompared, not from the total above it. With 120 compared and
    // 100 before, it reads "+20.0% (120 from 100)", whatever today has added to the total. Repeats
    // and 503s say "not recorded" where no counters were kept, so that missing data is not taken
    // for zero.
    html += "<section class=\"figures\">\n<dl id=\"overview-figures\">\n"
            "<dt>Reports in the range</dt><dd id=\"reports-in-range\">"
            + number(data.reportsInRange)
            + "</dd>\n<dt>Against the previous range</dt><dd id=\"reports-change\">"
            + (filter.hasComparison() ? deltaText(data.reportsCompared, data.reportsInPrevious)
                                            + " (" + number(data.reportsCompared) + " from "
                                            + number(data.reportsInPrevious) + ")"
                                      : std::string("- (today is still being counted)"))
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

    html += tableStart("reports-per-day", "Reports per day" + zoneSuffix(filter) + ", by type",
                       "stacked-bar");
    // Headings and cells must match one to one: the day, a column for each type, perhaps one for
    // the other types, and the total. Day and total are no series, as the total would double the
    // height of the stacked bars.
    html += "<thead><tr>" + columnHeader("Day" + zoneSuffix(filter), false);
    for (const std::string& type : data.types)
        html += columnHeader(type);
    // With this column, each day's counts must hold one more entry than types has, with the rest
    // of the types last.
    if (data.otherTypes)
        html += columnHeader("other types");
    html += columnHeader("Total", false) + "</tr></thead>\n<tbody>\n";
    for (const OverviewData::Day& day : data.days) {
        html += "<tr>" + periodHeader(day.day, filter);
        for (std::int64_t count : day.counts)
            html += cell(count);
        html += cell(day.total) + "</tr>\n";
    }
    return html + kTableEnd + emptyNote(data.reportsInRange == 0, "No reports in this range.")
           + csvLink("reports-per-day", filter, context.basePath) + footer(context);
}

// Goes from totals per product to a trend chart for each counter, then to host versions, their
// trend, and products by version. The trend columns and the version rows refer to data.products by
// index, so that list must not be reordered or shortened after the indexes were taken.
std::string productsPage(const ProductsData& data, const DashboardFilter& filter,
                         const PageContext& context)
{
    FormFields fields;
    fields.grouping = true;
    fields.minVolume = "Least opens to list a product";
    fields.pick = "Also draw product (id)";
    fields.versions = true;
    std::string html = header("Products", "/products", &filter, context.basePath)
                       + countingNote(context)
                       + filterForm("/products", filter, fields, context.basePath)
                       + "<p class=\"note\">From the "
                         "\"recommend\" reports. "
                       + kSessionNote + "</p>\n";

    html += tableStart("product-totals", "Recommended products over the range", nullptr);
    // Headings with changes, so the rows below have to pass compared and previous figures to
    // productCountCells().
    html += "<thead><tr>" + sortHeader("Product id", "Product id") + sortHeader("Name", "Name")
            + productCountHeaders(true) + sortHeader("Reports", "Reports")
            + "</tr></thead>\n<tbody>\n";
    for (const ProductsData::Product& product : data.products) {
        html += "<tr><th scope=\"row\">"
                + itemLink("/product", filter, context.basePath, product.productId) + "</th>"
                + textCell(product.name)
                + productCountCells(product.counts,
                                    {&product.compared, &product.previous, filter.hasComparison()})
                + cell(product.counts.reports) + "</tr>\n";
    }
    html += kTableEnd + emptyNote(data.products.empty(), "No products in this range.")
            + csvLink("product-totals", filter, context.basePath);
    // Says how many rows the minimum has hidden, so that a product missing from the table is not
    // taken for one without opens.
    if (data.belowMinVolume > 0)
        html += "<p class=\"note\" id=\"below-min\">"
                + number(static_cast<std::int64_t>(data.belowMinVolume))
                + " products with fewer than " + number(filter.minVolume)
                + " opens are not listed.</p>\n";
    if (data.productsCut)
        html += "<p class=\"note\">Only the " + number(kMaxTableProducts)
                + " most opened products are listed.</p>\n";

    // A chosen product can be missing here because it has too few opens, fell past the table's
    // limit or was not reported at all.
    const bool pickListed
        = std::any_of(data.products.begin(), data.products.end(),
                      [&filter](const auto& p) { return p.productId == filter.pick; });
    // An empty pick means that no product was chosen, so there is nothing to report as missing.
    // The pick is whatever the address held, hence the escaping.
    if (!filter.pick.empty() && !pickListed)
        html += "<p class=\"note\" id=\"pick-missing\">No product \"" + htmlEscape(filter.pick)
                + "\" is listed for this range, so it has no trend line.</p>\n";
    const std::string period = groupingName(filter.grouping);
    // One chart for each counter, all over the same products and periods; the loop index selects
    // the counter from each product's counts.
    for (size_t counter = 0; counter < kProductCounterCount; ++counter) {
        // Built from the counter's column name. The string has to outlive the tableStart() and
        // csvLink() calls, which take it as a char pointer.
        const std::string id
            = std::string("product-") + kProductCounters[counter].column + "-trend";
        const std::string caption = std::string(kProductCounters[counter].label) + " per " + period
                                    + " (the most opened products"
                                    + (filter.pick.empty() ? "" : " and the one chosen") + ")";
        html += tableStart(id.c_str(), caption.c_str(), "line");
        html += "<thead><tr>" + columnHeader(period + zoneSuffix(filter), false);
        // These indexes set the order of the lines. Each period's counts must come in the same
        // order and number, as the rows below are written without looking at the index again.
        for (size_t index : data.trendProducts) {
            const ProductsData::Product& product = data.products[index];
            // Written by hand because columnHeader() would escape the link's markup. A product
            // without a name is headed by its id alone.
            html += "<th>"
                    + itemLink("/product", filter, context.basePath, product.productId,
                               product.name.empty() ? product.productId
                                                    : product.name + " (" + product.productId + ")")
                    + "</th>";
        }
        html += "</tr></thead>\n<tbody>\n";
        for (const ProductsData::Period& row : data.periods) {
            html += "<tr>" + periodHeader(row.start, filter);
            for (const ProductCounts& counts : row.counts)
                html += cell(counts.values[counter]);
            html += "</tr>\n";
        }
        html += kTableEnd + csvLink(id.c_str(), filter, context.basePath);
    }

    const char* const versionsCaption = filter.versionsByMinor
                                            ? "Host versions by major.minor, over all products"
                                            : "Host versions, over all products";
    html += tableStart("host-versions", versionsCaption, nullptr);
    html += "<thead><tr>" + sortHeader("Host version", "Host version")
            + sortHeader("Reports", "Reports") + sortHeader("Opens", "Opens")
            + sortHeader("Opens per report", "Opens per report")
            + sortHeader("vs previous", "Opens per report vs previous (%)", "delta")
            + "</tr></thead>\n<tbody>\n";
    // The plain ratio uses the whole range, while the change uses the compared and previous
    // counts, so today's unfinished reports do not bend it.
    for (const ProductsData::HostVersion& version : data.hostVersions) {
        html += "<tr>" + rowHeader(version.version) + cell(version.reports) + cell(version.opens)
                + perReportCell(version.opens, version.reports)
                + (filter.hasComparison()
                       ? perReportChangeCell(version.comparedOpens, version.comparedReports,
                                             version.previousOpens, version.previousReports)
                       : kNoChangeCell)
                + "</tr>\n";
    }
    html += kTableEnd + emptyNote(data.hostVersions.empty(), "No recommend reports in this range.")
            + csvLink("host-versions", filter, context.basePath);
    const std::string versionTrend = "Opens per report per " + period + ", by host version";
    html += tableStart("version-opens-per-report", versionTrend.c_str(), "ratio-line");
    html += "<thead><tr>" + columnHeader(period + zoneSuffix(filter), false);
    // trendVersions is a number, not a list: the lines are the first so many entries of
    // hostVersions, which must hold at least that many, with the versions to draw in front.
    for (size_t i = 0; i < data.trendVersions; ++i)
        html += columnHeader(data.hostVersions[i].version);
    html += "</tr></thead>\n<tbody>\n";
    // Without versions to draw, the rows would hold a period and no figures, and versionPeriods is
    // not read. Otherwise it needs one entry for each period, in the same order as periods.
    if (data.trendVersions > 0) {
        for (size_t i = 0; i < data.periods.size(); ++i) {
            html += "<tr>" + periodHeader(data.periods[i].start, filter);
            // Each pair holds opens first and reports second, matching the arguments of
            // perReportCell(). A period without reports gives "-" and no zero.
            for (const auto& opensAndReports : data.versionPeriods[i])
                html += perReportCell(opensAndReports.first, opensAndReports.second);
            html += "</tr>\n";
        }
    }
    html += kTableEnd + csvLink("version-opens-per-report", filter, context.basePath);

    html += tableStart("product-versions", "Each product by the host's productVersion", nullptr);
    html += "<thead><tr>" + sortHeader("Host version", "Host version")
            + sortHeader("Product id", "Product id") + sortHeader("Name", "Name")
            + productCountHeaders(false) + sortHeader("Reports", "Reports")
            + sortHeader("Opens per report", "Opens per report") + "</tr></thead>\n<tbody>\n";
    // The index of the opens within a row's values, looked up once and not for each row.
    const size_t opens = productCounter("open");
    for (const ProductsData::VersionRow& row : data.versions) {
        // The row holds an index and not the product itself, so the name and id come from the same
        // entry as in the totals table.
        const ProductsData::Product& product = data.products[row.product];
        html += "<tr>" + rowHeader(row.hostVersion) + "<td>"
                + itemLink("/product", filter, context.basePath, product.productId) + "</td>"
                + textCell(product.name) + productCountCells(row.counts, {nullptr, nullptr, false})
                + cell(row.counts.reports)
                + perReportCell(row.counts.values[opens], row.counts.reports) + "</tr>\n";
    }
    html += kTableEnd + emptyNote(data.versions.empty(), "No host versions in this range.")
            + csvLink("product-versions", filter, context.basePath);
    if (data.versionsCut)
        html += "<p class=\"note\">Only the first " + number(kMaxVersionRows)
                + " rows are listed.</p>\n";
    return html + footer(context);
}

// Ranks the templates, then shows the strongest risers and fallers, the trend of the most used,
// the rate of text changes, and the uses by host version. As on the products page, rows and
// columns point into data.templates by index.
std::string templatesPage(const TemplatesData& data, const DashboardFilter& filter,
                          const PageContext& context)
{
    FormFields fields;
    fields.grouping = true;
    fields.minVolume = "Least uses to list a template";
    fields.pick = "Also draw template (name)";
    fields.versions = true;
    std::string html
        = header("Templates", "/templates", &filter, context.basePath) + countingNote(context)
          + filterForm("/templates", filter, fields, context.basePath)
          + "<p class=\"note\">From the \"titleCredits\" reports. " + kSessionNote + "</p>\n";

    html += tableStart("template-ranking", "Templates by uses over the range", nullptr);
    html += "<thead><tr>" + sortHeader("Rank", "Rank") + sortHeader("Template", "Template")
            + sortHeader("Uses", "Uses") + sortHeader("Uses before", "Uses in the previous range")
            + sortHeader("Growth", "Growth")
            + sortHeader("vs previous", "Uses vs previous (%)", "delta")
            + sortHeader("vs all templates", "Uses vs all templates (%)", "delta")
            + "</tr></thead>\n<tbody>\n";
    // Taken once for the whole page, so that the ranking, the caption of the change charts and the
    // version table agree on whether there is anything to compare.
    const bool comparable = filter.hasComparison();
    for (size_t i = 0; i < data.templates.size(); ++i) {
        const TemplatesData::Template& entry = data.templates[i];
        // The rank is the position in data.templates, which must therefore arrive sorted by uses;
        // being a cell of its own, it stays with its template when the reader sorts by another
        // column. Growth and its percentage start from comparedUses: with 50 uses shown, 45
        // compared and 30 before, growth is 15 and the change +50.0%. Without a comparison three
        // "-" cells take the place of the three changes.
        html += "<tr>" + cell(static_cast<std::int64_t>(i + 1)) + "<td>"
                + itemLink("/template", filter, context.basePath, entry.name) + "</td>"
                + cell(entry.uses) + cell(entry.previousUses)
                + (comparable ? cell(entry.comparedUses - entry.previousUses)
                                    + deltaCell(entry.comparedUses, entry.previousUses)
                                    + againstVolumeCell(entry.againstVolume)
                              : std::string(kNoChangeCell) + kNoChangeCell + kNoChangeCell)
                + "</tr>\n";
    }
    html += kTableEnd + emptyNote(data.templates.empty(), "No templates used in this range.")
            + csvLink("template-ranking", filter, context.basePath);
    if (data.belowMinVolume > 0)
        html += "<p class=\"note\" id=\"below-min\">"
                + number(static_cast<std::int64_t>(data.belowMinVolume))
                + " templates with fewer than " + number(filter.minVolume)
                + " uses are not listed.</p>\n";
    if (data.templatesCut)
        html += "<p class=\"note\">Only the " + number(kMaxTableTemplates)
                + " most used templates are listed.</p>\n";

    const bool pickListed = std::any_of(data.templates.begin(), data.templates.end(),
                                        [&filter](const auto& t) { return t.name == filter.pick; });
    // Explains why the trend chart lacks the line that was asked for, instead of leaving it out
    // silently.
    if (!filter.pick.empty() && !pickListed)
        html += "<p class=\"note\" id=\"pick-missing\">No template \"" + htmlEscape(filter.pick)
                + "\" is listed for this range, so it has no trend line.</p>\n";
    const std::string period = groupingName(filter.grouping);
    // Against the change of all templates: more hosts make every template rise, and none of
    // them has risen for that.
    const std::string overall
        = comparable && data.allTemplates.before > 0
              ? "all templates: " + deltaText(data.allTemplates.now, data.allTemplates.before)
              : std::string("all templates: -");
    // Draws one chart of changed templates and is called for the risers and the fallers, so the
    // two cannot drift apart in layout. rows holds indexes into data.templates, and uses holds,
    // for each period, one count per entry of rows in the same order.
    const auto changeTable = [&](const char* id, const char* what, const std::vector<size_t>& rows,
                                 const std::vector<std::vector<std::int64_t>>& uses,
                                 const char* none) {
        // Names the overall change, so that a reader can tell how far a template departs from it,
        // and the minimum volume that keeps tiny counts out of the list.
        const std::string caption = std::string(what) + ": uses per " + period
                                    + " of the templates that changed most against the previous "
                                      "range, beyond the change of all templates ("
                                    + overall + "; at least " + number(kMinChangeVolume)
                                    + " uses in the two ranges)";
        std::string table = tableStart(id, caption.c_str(), "line");
        table += "<thead><tr>" + columnHeader(period + zoneSuffix(filter), false);
        for (size_t index : rows)
            table += "<th>"
                     + itemLink("/template", filter, context.basePath, data.templates[index].name)
                     + "</th>";
        table += "</tr></thead>\n<tbody>\n";
        // With no template to draw, uses is not touched and may be empty. The table then keeps its
        // heading, and the note below says why it has no rows.
        if (!rows.empty()) {
            for (size_t i = 0; i < data.periods.size(); ++i) {
                table += "<tr>" + periodHeader(data.periods[i].start, filter);
                for (std::int64_t count : uses[i])
                    table += cell(count);
                table += "</tr>\n";
            }
        }
        return table + kTableEnd + emptyNote(rows.empty(), none)
               + csvLink(id, filter, context.basePath);
    };
    html += "<div class=\"side-by-side\">\n"
            + changeTable("template-rising", "Rising", data.risingTemplates, data.risingUses,
                          "No template rose beyond all templates' change.")
            + changeTable("template-falling", "Falling", data.fallingTemplates, data.fallingUses,
                          "No template fell beyond all templates' change.")
            + "</div>\n";

    const std::string trendCaption = "Uses per " + period + " (the most used templates"
                                     + (filter.pick.empty() ? "" : " and the one chosen") + ")";
    html += tableStart("template-trend", trendCaption.c_str(), "line");
    html += "<thead><tr>" + columnHeader(period + zoneSuffix(filter), false);
    for (size_t index : data.trendTemplates)
        html += "<th>" + itemLink("/template", filter, context.basePath, data.templates[index].name)
                + "</th>";
    html += "</tr></thead>\n<tbody>\n";
    // The counts of a period stand in the order of trendTemplates, which has set the headings
    // above.
    for (const TemplatesData::Period& row : data.periods) {
        html += "<tr>" + periodHeader(row.start, filter);
        for (std::int64_t uses : row.uses)
            html += cell(uses);
        html += "</tr>\n";
    }
    html += kTableEnd + csvLink("template-trend", filter, context.basePath);

    const std::string changesCaption = "Texts changed per use, per " + period;
    html += tableStart("text-changes", changesCaption.c_str(), "rate-line");
    // Reports and Uses are the volume behind the rates, not rates themselves, so the chart leaves
    // them out.
    html += "<thead><tr>" + columnHeader(period + zoneSuffix(filter), false)
            + "<th data-series=\"no\">Reports</th><th data-series=\"no\">Uses</th>";
    for (const Counter& counter : kTextChangeCounters)
        html += columnHeader(counter.label);
    html += "</tr></thead>\n<tbody>\n";
    // Used for the periods and for the total, so both have the same columns. The label is a
    // finished header cell, not raw text; the caller writes the opening tr and this adds the
    // closing one.
    auto changesRow = [](const std::string& label, const TemplatesData::Period& row) {
        std::string line = label + cell(row.reports) + cell(row.allUses);
        // Divided by the uses of all templates: 30 changes in 200 uses read "15.0% of 200". A
        // period without uses gets "-".
        for (const std::int64_t changes : row.changes)
            line += rateCell(changes, row.allUses);
        return line + "</tr>\n";
    };
    for (const TemplatesData::Period& row : data.periods)
        html += "<tr>" + changesRow(periodHeader(row.start, filter), row);
    // The total stands in a tfoot, apart from the periods, so that it is not one more point in
    // time. That is why the tbody is closed here by hand and kTableEnd is not used.
    html += "</tbody>\n<tfoot>\n<tr>" + changesRow(rowHeader("Whole range"), data.total)
            + "</tfoot>\n</table></div>\n</figure>\n"
            + csvLink("text-changes", filter, context.basePath);
    html += "<p class=\"note\">A report counts the changes of all its templates together, so "
            "the rates are per use of any template.</p>\n";

    // Uses per report, as the Products page has opens per report: a version with fewer hosts
    // is not made to look worse.
    const char* const versionsCaption = filter.versionsByMinor
                                            ? "Host versions by major.minor, over all templates"
                                            : "Host versions, over all templates";
    html += tableStart("template-host-versions", versionsCaption, nullptr);
    html += "<thead><tr>" + sortHeader("Host version", "Host version")
            + sortHeader("Reports", "Reports") + sortHeader("Uses", "Uses")
            + sortHeader("Uses per report", "Uses per report")
            + sortHeader("vs previous", "Uses per report vs previous (%)", "delta")
            + "</tr></thead>\n<tbody>\n";
    for (const TemplatesData::HostVersion& version : data.hostVersions) {
        html += "<tr>" + rowHeader(version.version) + cell(version.reports) + cell(version.uses)
                + perReportCell(version.uses, version.reports)
                + (comparable ? perReportChangeCell(version.comparedUses, version.comparedReports,
                                                    version.previousUses, version.previousReports)
                              : kNoChangeCell)
                + "</tr>\n";
    }
    html += kTableEnd
            + emptyNote(data.hostVersions.empty(), "No titleCredits reports in this range.")
            + csvLink("template-host-versions", filter, context.basePath);
    html += tableStart("template-versions",
                       "Each template by the host's productVersion, per report", nullptr);
    html += "<thead><tr>" + sortHeader("Host version", "Host version")
            + sortHeader("Template", "Template") + sortHeader("Uses", "Uses")
            + sortHeader("Uses per report", "Uses per report") + "</tr></thead>\n<tbody>\n";
    for (const TemplatesData::VersionRow& row : data.versions) {
        // The row gives the position of its version in hostVersions, and the ratio below divides
        // by all the reports of that version. The templates of one version thus share a
        // denominator and can be compared with each other.
        const TemplatesData::HostVersion& version = data.hostVersions[row.hostVersion];
        html += "<tr>" + rowHeader(version.version) + "<td>"
                + itemLink("/template", filter, context.basePath,
                           data.templates[row.templateRow].name)
                + "</td>" + cell(row.uses) + perReportCell(row.uses, version.reports) + "</tr>\n";
    }
    html += kTableEnd + emptyNote(data.versions.empty(), "No templates used in this range.")
            + csvLink("template-versions", filter, context.basePath);
    if (data.versionsCut)
        html += "<p class=\"note\">Only the first " + number(kMaxVersionRows)
                + " rows are listed.</p>\n";
    return html + footer(context);
}

/** A total and its change as a figure of an item's page. */
std::string figure(const char* id, const std::string& label, std::int64_t value,
                   std::int64_t compared, std::int64_t previous, const DashboardFilter& filter)
{
    // The bracketed change is measured from compared to previous, not from the value shown.
    // Without a comparison the bracket is left out altogether, where a table would need a "-" to
    // keep its columns. The label is escaped; the id has to be fixed text.
    return std::string("<dt>") + htmlEscape(label) + "</dt><dd id=\"" + id + "\">" + number(value)
           + (filter.hasComparison() ? " (" + deltaText(compared, previous) + ")" : std::string())
           + "</dd>\n";
}

// One product over the filter's range: its totals, a series over time and its host versions. The
// form's pick field names the product, so another one can be opened from here.
std::string productPage(const ProductData& data, const DashboardFilter& filter,
                        const PageContext& context)
{
    FormFields fields;
    fields.grouping = true;
    fields.pick = "Product (id)";
    fields.versions = true;
    // Id and name go in raw, since header() escapes the title for both places where it stands.
    std::string html
        = header("Product " + data.productId + (data.name.empty() ? "" : " (" + data.name + ")"),
                 "/product", &filter, context.basePath)
          + countingNote(context) + filterForm("/product", filter, fields, context.basePath);
    // A product nobody reported still gets its page, with this note above the zeros, so a mistyped
    // id is told apart from a product without opens.
    if (!data.reported)
        html += "<p class=\"empty\">No product \"" + htmlEscape(data.productId)
                + "\" was reported in this range or the one before.</p>\n";
    html += "<section class=\"figures\">\n<dl id=\"overview-figures\">\n";
    for (size_t i = 0; i < kProductCounterCount; ++i)
        html += figure(kProductCounters[i].field, kProductCounters[i].label, data.counts.values[i],
                       data.compared.values[i], data.previous.values[i], filter);
    html += figure("reports", "Reports", data.counts.reports, data.compared.reports,
                   data.previous.reports, filter)
            + "</dl>\n</section>\n";

    const std::string period = groupingName(filter.grouping);
    const std::string caption
        = "Per " + period + ": the \"recommend\" reports carrying it, and its counts";
    html += tableStart("product-series", caption, "line");
    html += "<thead><tr>" + columnHeader(period + zoneSuffix(filter), false)
            + columnHeader("Reports");
    for (const Counter& counter : kProductCounters)
        html += columnHeader(counter.label);
    // The rates are percentages beside counts, so they stand in the table but are not drawn on the
    // chart's scale.
    for (const CounterRate& rate : kProductRates)
        html += columnHeader(rate.label, false);
    html += "</tr></thead>\n<tbody>\n";
    for (const ProductData::Period& row : data.periods) {
        html += "<tr>" + periodHeader(row.start, filter) + cell(row.counts.reports);
        for (const std::int64_t value : row.counts.values)
            html += cell(value);
        for (const CounterRate& rate : kProductRates)
            html
                += rateCell(row.counts.values[rate.numerator], row.counts.values[rate.denominator]);
        html += "</tr>\n";
    }
    html += kTableEnd + csvLink("product-series", filter, context.basePath);

    html += tableStart("product-host-versions", "By the host's productVersion", nullptr);
    html += "<thead><tr>" + sortHeader("Host version", "Host version") + productCountHeaders(false)
            + sortHeader("Reports", "Reports") + sortHeader("Opens per report", "Opens per report")
            + "</tr></thead>\n<tbody>\n";
    const size_t opens = productCounter("open");
    // No change columns here, in headings or cells: productCountHeaders(false) above goes with the
    // null pointers below, and the two have to be changed together.
    for (const ProductData::VersionRow& row : data.versions) {
        html += "<tr>" + rowHeader(row.hostVersion)
                + productCountCells(row.counts, {nullptr, nullptr, false})
                + cell(row.counts.reports)
                + perReportCell(row.counts.values[opens], row.counts.reports) + "</tr>\n";
    }
    html += kTableEnd + emptyNote(data.versions.empty(), "No host versions in this range.")
            + csvLink("product-host-versions", filter, context.basePath);
    return html + footer(context);
}

// The counterpart of productPage() for one template, which has a single counter, its uses.
std::string templatePage(const TemplateData& data, const DashboardFilter& filter,
                         const PageContext& context)
{
    FormFields fields;
    fields.grouping = true;
    fields.pick = "Template (name)";
    fields.versions = true;
    std::string html = header("Template " + data.name, "/template", &filter, context.basePath)
                       + countingNote(context)
                       + filterForm("/template", filter, fields, context.basePath);
    if (!data.reported)
        html += "<p class=\"empty\">No template \"" + htmlEscape(data.name)
                + "\" was used in this range or the one before.</p>\n";
    html += "<section class=\"figures\">\n<dl id=\"overview-figures\">\n"
            + figure("uses", "Uses", data.uses, data.comparedUses, data.previousUses, filter)
            + "</dl>\n</section>\n";
    const std::string period = groupingName(filter.grouping);
    const std::string caption
        = "Per " + period + ": its uses, and per \"titleCredits\" report (with it or not)";
    html += tableStart("template-series", caption, "line");
    html += "<thead><tr>" + columnHeader(period + zoneSuffix(filter), false)
            + columnHeader("Reports", false) + columnHeader("Uses")
            + columnHeader("Uses per report", false) + "</tr></thead>\n<tbody>\n";
    // row.reports counts the period's "titleCredits" reports whether or not they carry this
    // template, so the ratio also falls when fewer hosts use it, not just when each uses it less.
    for (const TemplateData::Period& row : data.periods)
        html += "<tr>" + periodHeader(row.start, filter) + cell(row.reports) + cell(row.uses)
                + perReportCell(row.uses, row.reports) + "</tr>\n";
    html += kTableEnd + csvLink("template-series", filter, context.basePath);
    html += tableStart("template-host-uses", "By the host's productVersion, per report", nullptr);
    html += "<thead><tr>" + sortHeader("Host version", "Host version")
            + sortHeader("Reports", "Reports") + sortHeader("Uses", "Uses")
            + sortHeader("Uses per report", "Uses per report") + "</tr></thead>\n<tbody>\n";
    for (const TemplateData::VersionRow& row : data.versions)
        html += "<tr>" + rowHeader(row.hostVersion) + cell(row.reports) + cell(row.uses)
                + perReportCell(row.uses, row.reports) + "</tr>\n";
    html += kTableEnd + emptyNote(data.versions.empty(), "No host versions in this range.")
            + csvLink("template-host-uses", filter, context.basePath);
    return html + footer(context);
}

// Lists single reports with their fields instead of sums, newest first as its caption says. Its
// form offers the type and the number of rows, but no grouping, because nothing is added up here.
std::string reportsPage(const std::vector<StoredReport>& rows, const DashboardFilter& filter,
                        const PageContext& context)
{
    std::string html
        = header("Reports", "/reports", &filter, context.basePath)
          + filterForm("/reports", filter, FormFields{true, false, true}, context.basePath);
    // Shared by both export links, so that they follow the same filter as the page.
    const std::string query = filter.queryString();
    html += "<p class=\"exports\">Every report of this filter: <a id=\"export-csv\" href=\""
            + htmlEscape(underBasePath(context.basePath, "/api/export.csv?" + query))
            + "\">CSV</a> <a id=\"export-json\" href=\""
            + htmlEscape(underBasePath(context.basePath, "/api/export.jsonl?" + query))
            + "\">JSON lines</a></p>\n";
    html += tableStart("reports", "The newest reports", nullptr);
    html += "<thead><tr><th>Id</th><th>Received (UTC)</th><th>Type</th><th>Product</th>"
            "<th>Version</th><th>Fields</th></tr></thead>\n<tbody>\n";
    for (const StoredReport& row : rows) {
        html += "<tr>" + cell(row.id) + textCell(formatUtc(row.receivedAtMs)) + textCell(row.type)
                + textCell(row.productId) + textCell(row.productVersion)
                + "<td><dl class=\"fields\">";
        std::vector<FormItem> fields;
        size_t total = 0;
        // Fills fields with at most the given number of entries and sets total to the number the
        // report has, so a huge report does not have to be kept in full just to show its
        // beginning.
        decodeFirstFields(row.fieldsJson, kShownFieldsPerReport, &fields, &total);
        for (const FormItem& field : fields) {
            // Shortened first and escaped afterwards: the limit then counts the characters of the
            // report and not those of the entities, and the cut cannot split one.
            html += "<dt>" + htmlEscape(shownText(field.key)) + "</dt><dd>"
                    + htmlEscape(shownText(field.value)) + "</dd>";
        }
        html += "</dl>";
        // The test also guards the subtraction, which is unsigned and would wrap around if total
        // were the smaller. A report of 130 fields shows 100 and says that 30 more are in the
        // exports.
        if (total > fields.size())
            html += "<p class=\"note\">" + number(static_cast<std::int64_t>(total - fields.size()))
                    + " more fields are in the exports.</p>";
        html += "</td></tr>\n";
    }
    return html + kTableEnd + emptyNote(rows.empty(), "No reports match this filter.")
           + footer(context);
}

// The sign-in form, sent by POST so that the token does not end up in the address. There is no
// filter yet, so the navigation links carry no query, and the page closes its own elements without
// footer(), so it loads no scripts.
std::string loginPage(const std::string& message, const std::string& next,
                      const std::string& basePath)
{
    std::string html = header("Sign in", "/login", nullptr, basePath);
    // Present after a failed attempt, say; an empty message leaves the paragraph out.
    if (!message.empty())
        html += "<p class=\"problem\">" + htmlEscape(message) + "</p>\n";
    // next goes back with the form as a hidden field, so the address the reader wanted survives
    // the sign-in. When it is empty the field is left out.
    return html + "<form class=\"login\" method=\"post\" action=\""
           + htmlEscape(underBasePath(basePath, "/login"))
           + "\">\n"
             "<label>Dashboard token <input type=\"password\" name=\"token\" "
             "autocomplete=\"current-password\" required></label>\n"
           + (next.empty()
                  ? std::string()
                  : "<input type=\"hidden\" name=\"next\" value=\"" + htmlEscape(next) + "\">\n")
           + "<button type=\"submit\">Sign in</button>\n</form>\n</main>\n</body>\n</html>\n";
}

// A bare page for a title and a message. The empty path matches no navigation entry and is not
// "/login", so no link is marked and the sign-out button stays. Like loginPage(), it closes the
// document itself and loads no scripts.
std::string problemPage(const std::string& title, const std::string& message,
                        const std::string& basePath)
{
    return header(title, "", nullptr, basePath) + "<p class=\"problem\">" + htmlEscape(message)
           + "</p>\n</main>\n</body>\n</html>\n";
}

} // namespace OrbelCollector
