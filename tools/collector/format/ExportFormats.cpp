#include "format/ExportFormats.h"

#include "UtcTime.h"
#include "format/Json.h"

namespace OrbelCollector {
namespace {

// A spreadsheet runs a cell that starts with one of these as a formula (or strips the tab or
// CR and then runs it); a leading quote mark makes it text.
bool looksLikeFormula(const std::string& text)
{
    if (text.empty())
        return false;
    switch (text[0]) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
        return true;
    default:
        return false;
    }
}

// "-30", "12.5": what a summary table counts, which a spreadsheet should read as a number.
bool isPlainNumber(const std::string& text)
{
    size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
    bool digits = false;
    bool point = false;
    for (; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9')
            digits = true;
        else if (text[i] == '.' && !point)
            point = true;
        else
            return false;
    }
    return digits;
}

// RFC 4180: every field quoted, quotes doubled; line breaks inside quotes are allowed.
void appendCsvField(std::string* row, const std::string& text, bool numbers = false)
{
    row->push_back('"');
    if (looksLikeFormula(text) && !(numbers && isPlainNumber(text)))
        row->push_back('\'');
    // Whole runs between quotes at once: an export is mostly these bytes.
    size_t from = 0;
    for (size_t quote = text.find('"'); quote != std::string::npos; quote = text.find('"', from)) {
        row->append(text, from, quote + 1 - from).push_back('"');
        from = quote + 1;
    }
    row->append(text, from, std::string::npos).push_back('"');
}

void appendJsonMember(std::string* line, const char* name, const std::string& text)
{
    line->append(",\"").append(name).append("\":");
    appendJsonString(line, text);
}

} // namespace

std::string exportedFieldsJson(const std::string& fieldsJson)
{
    std::vector<FormItem> items;
    if (!decodeFieldsJson(fieldsJson, &items))
        return fieldsJson;
    // Most reports repeat nothing and keep their stored text.
    if (!hasRepeatedKey(items))
        return fieldsJson;
    std::string json = "{";
    for (const KeyValues& key : valuesByKey(items)) {
        if (json.size() > 1)
            json.push_back(',');
        appendJsonString(&json, key.key);
        json.push_back(':');
        if (key.values.size() == 1) {
            appendJsonString(&json, key.values.front());
            continue;
        }
        json.push_back('[');
        for (size_t i = 0; i < key.values.size(); ++i) {
            if (i > 0)
                json.push_back(',');
            appendJsonString(&json, key.values[i]);
        }
        json.push_back(']');
    }
    return json + "}";
}

std::string csvLine(const std::vector<std::string>& cells)
{
    std::string row;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i > 0)
            row.push_back(',');
        appendCsvField(&row, cells[i], true);
    }
    return row + "\r\n";
}

std::string exportJsonLine(const StoredReport& report)
{
    std::string line = "{\"id\":" + std::to_string(report.id) + ",\"key\":";
    if (report.idempotencyKey.empty())
        line += "null";
    else
        appendJsonString(&line, report.idempotencyKey);
    appendJsonMember(&line, "received", formatUtc(report.receivedAtMs));
    appendJsonMember(&line, "type", report.type);
    appendJsonMember(&line, "productID", report.productId);
    appendJsonMember(&line, "productVersion", report.productVersion);
    // The fields were written as a JSON object by the collector itself, keys in body order.
    line += ",\"fields\":" + exportedFieldsJson(report.fieldsJson) + "}\n";
    return line;
}

std::string exportCsvHeader()
{
    return "id,key,received,type,productID,productVersion,fields\r\n";
}

std::string exportCsvRow(const StoredReport& report)
{
    const std::string received = formatUtc(report.receivedAtMs);
    const std::string fields = exportedFieldsJson(report.fieldsJson);
    std::string row = std::to_string(report.id);
    row.reserve(report.fieldsJson.size() + 160);
    for (const std::string* field : {&report.idempotencyKey, &received, &report.type,
                                     &report.productId, &report.productVersion, &fields}) {
        row.push_back(',');
        appendCsvField(&row, *field);
    }
    row += "\r\n";
    return row;
}

} // namespace OrbelCollector
