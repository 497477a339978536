/*
 * Reads an export back into the store, one JSON object per line. Each line becomes a record, and
 * records are gathered into a batch that is written when full and at the end. Repeats are found in
 * two ways: a record with a key is left to the outcome of the batch write, while one without a key
 * is compared with the pending batch and the store before it is queued. The first bad line ends
 * the run.
 */
#include "export/Import.h"

#include "UtcTime.h"
#include "format/Json.h"
#include "format/ReportRecordBuilder.h"

#include <vector>

namespace OrbelCollector {
namespace {

constexpr size_t kImportBatchReports = 500;
// Longer than the largest report the collector accepts, once its fields are JSON-escaped.
constexpr size_t kMaxImportLineBytes = size_t{512} * 1024 * 1024;

void appendFormText(std::string* body, const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    for (const char c : text) {
        // Unsigned, because a byte above 0x7F could be negative as a char and would then index
        // outside kHex. A slash, 0x2F, becomes "%2F", and a space "%20" rather than a plus sign.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
                                || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'
                                || c == '~';
        if (unreserved) {
            body->push_back(c);
        } else {
            body->push_back('%');
            body->push_back(kHex[byte >> 4]);
            body->push_back(kHex[byte & 0x0F]);
        }
    }
}

std::string formBody(const std::vector<FormItem>& items)
{
    std::string body;
    for (const FormItem& item : items) {
        // Empty only before the first item, since even an item with an empty key and value adds
        // its "=".
        if (!body.empty())
            body.push_back('&');
        appendFormText(&body, item.key);
        body.push_back('=');
        appendFormText(&body, item.value);
    }
    return body;
}

/** Whether @p store, or the part of the batch not yet written, holds @p record without a key. */
bool unkeyedRepeat(Store& store, const std::vector<ReportRecord>& batch, const ReportRecord& record,
                   bool* repeat, std::string* error)
{
    // Two unkeyed reports in the same file can fall into one batch, where a query of the store
    // would not find the first. Here and below, a repeat means the same millisecond and identical
    // fields, with no key on either side.
    for (const ReportRecord& pending : batch) {
        if (pending.idempotencyKey.empty() && pending.receivedAtMs == record.receivedAtMs
            && pending.fieldsJson == record.fieldsJson) {
            *repeat = true;
            return true;
        }
    }
    ReportQuery sameTime;
    // A window of one millisecond, narrowed by type and product, leaves few reports whose fields
    // must be compared.
    sameTime.sinceMs = record.receivedAtMs;
    sameTime.untilMs = record.receivedAtMs + 1;
    sameTime.type = record.type;
    sameTime.productId = record.productId;
    sameTime.productVersion = record.productVersion;
    *repeat = false;
    return store.forEachReport(
        sameTime,
        [&](const StoredReport& stored) {
            *repeat = stored.idempotencyKey.empty() && stored.fieldsJson == record.fieldsJson;
            // Ends the search at the first match, so that a later report cannot set the result
            // back to false.
            return !*repeat;
        },
        error);
}

bool writeImportBatch(Store& store, std::vector<ReportRecord>* batch, ImportCounts* counts,
                      std::string* error)
{
    if (batch->empty())
        return true;
    std::vector<WriteOutcome> outcomes;
    if (!store.writeBatch(*batch, {}, &outcomes, error))
        return false;
    // Any outcome other than Stored is counted as a repeat.
    for (const WriteOutcome outcome : outcomes)
        ++(outcome == WriteOutcome::Stored ? counts->imported : counts->repeats);
    // Reached only after a successful write; a failed one leaves the batch and the counts as they
    // were.
    batch->clear();
    return true;
}

/** One line of @p in without its end; false at the end of the input. */
bool readLine(std::FILE* in, std::string* line, bool* tooLong)
{
    line->clear();
    *tooLong = false;
    int c = 0;
    // An int holds EOF apart from the byte 0xFF. Past the limit the rest of the line is still
    // consumed but dropped, so memory stays bounded and the next call starts on a new line.
    while ((c = std::fgetc(in)) != EOF && c != '\n') {
        if (line->size() >= kMaxImportLineBytes)
            *tooLong = true;
        else
            line->push_back(static_cast<char>(c));
    }
    // A last line without a newline still counts as a line.
    return c != EOF || !line->empty();
}

} // namespace

bool importedRecord(std::string_view line, ReportRecord* record, std::string* error)
{
    std::vector<JsonMember> members;
    if (!decodeJsonMembers(line, &members)) {
        *error = "not a JSON object of the export";
        return false;
    }
    const JsonMember* received = nullptr;
    const JsonMember* fields = nullptr;
    const JsonMember* key = nullptr;
    // Members with other names are ignored, and if a name occurs twice the last one is used.
    for (const JsonMember& member : members) {
        if (member.name == "received")
            received = &member;
        else if (member.name == "fields")
            fields = &member;
        else if (member.name == "key")
            key = &member;
    }
    *record = ReportRecord();
    if (received == nullptr || received->kind != JsonMember::Kind::String
        || !parseUtc(received->text, &record->receivedAtMs)) {
        *error = "no \"received\" time";
        return false;
    }
    if (fields == nullptr || fields->kind != JsonMember::Kind::Object) {
        *error = "no \"fields\" object";
        return false;
    }
    if (key != nullptr && key->kind != JsonMember::Kind::String
        && key->kind != JsonMember::Kind::Null) {
        *error = "a \"key\" that is neither a string nor null";
        return false;
    }
    if (key != nullptr)
        record->idempotencyKey = key->text;
    // type, productID and productVersion are lifted from the fields, as ingest lifts them.
    fillReportRecord(fields->items, record);
    if (!liftedFieldsFit(*record, error))
        return false;
    // The body is rebuilt from the fields in their order, as form text: a=1 and b=x y give
    // "a=1&b=x%20y".
    record->rawBody = formBody(fields->items);
    return true;
}

bool importReports(Store& store, std::FILE* in, ImportCounts* counts, std::string* error)
{
    std::vector<ReportRecord> batch;
    std::string line;
    bool tooLong = false;
    // Blank lines are counted too, so the number in an error matches the line in the file.
    for (std::int64_t number = 1; readLine(in, &line, &tooLong); ++number) {
        // What came before a bad line is stored, so that a run on the mended file skips it.
        const auto failAt = [&](const std::string& why) {
            std::string unwritten;
            *error = "line " + std::to_string(number) + ": " + why;
            if (!writeImportBatch(store, &batch, counts, &unwritten))
                *error += "; the lines before it were not stored either: " + unwritten;
            return false;
        };
        // Accepts files with CRLF line ends, as readLine removes only the newline.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        if (tooLong)
            return failAt("longer than any report");
        ReportRecord record;
        std::string problem;
        if (!importedRecord(line, &record, &problem))
            return failAt(problem);
        if (record.idempotencyKey.empty()) {
            bool repeat = false;
            if (!unkeyedRepeat(store, batch, record, &repeat, &problem))
                return failAt(problem);
            if (repeat) {
                ++counts->repeats;
                continue;
            }
        }
        batch.push_back(std::move(record));
        // Returns directly instead of through failAt, which would try to write the same batch
        // again.
        if (batch.size() >= kImportBatchReports
            && !writeImportBatch(store, &batch, counts, &problem)) {
            *error = "line " + std::to_string(number) + ": " + problem;
            return false;
        }
    }
    // readLine returns false both at the end of the input and on a read error; only this check
    // tells them apart.
    if (std::ferror(in)) {
        *error = "cannot read the export";
        return false;
    }
    // Writes the last, partly filled batch; with nothing pending it succeeds without touching the
    // store.
    return writeImportBatch(store, &batch, counts, error);
}

} // namespace OrbelCollector
