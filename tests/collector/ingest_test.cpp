/*
 * Checks the functions that turn request and command-line text into values and stored values back
 * into text, calling them directly with tables of inputs and exact results. A form body is decoded
 * into ordered items, which become a record with a type, product, version and fields JSON; that
 * JSON is then read back or written out as JSON lines and CSV. The size estimates made ahead of
 * these steps are compared with what the steps really produce. Idempotency keys, UTC times and
 * command-line options are covered apart from that path, and the PostgreSQL option cases depend on
 * how the program was built.
 */
#include "Options.h"
#include "UtcTime.h"
#include "format/DecodedFormSize.h"
#include "format/ExportFormats.h"
#include "format/FormDecoding.h"
#include "format/Json.h"
#include "format/ReportRecordBuilder.h"
#include "ingest/IdempotencyKey.h"
#include "store/postgres/PostgresLocation.h"

#include <gtest/gtest.h>

#include <malloc.h>

using namespace OrbelCollector;

namespace {

TEST(FormDecoding, AcceptsWhatReportersSendAndNamesWhyTheRestIsRefused)
{
    struct Case
    {
        // A std::string and not a C string, because one case holds a NUL byte and needs its length
        // given.
        std::string body;
        std::string fieldsJsonOrReason; // the decoded items as JSON, or why the body is refused
    };
    // An item splits at its first "=", so "c==" is key c with value "=". A plus sign becomes a
    // space in a value but stays in a key: "template[C++ Intro]=2" keeps its name while "b+c%2Bd"
    // reads "b c+d". UTF-8 is checked on the raw body and again after unescaping, which is why
    // "\xFF" and "%ff" are refused for different reasons.
    const Case cases[] = {
        {"type=recommend&product[0][name]=Orbel%20Editor",
         R"({"type":"recommend","product[0][name]":"Orbel Editor"})"},
        {"template[Film %26 TV]=1&note=caf%C3%A9%20%3D%20100%25",
         R"({"template[Film & TV]":"1","note":"café = 100%"})"},
        {"a=x+y&b=&c==", R"({"a":"x y","b":"","c":"="})"},
        {"template[C++ Intro]=2&note=b+c%2Bd", R"({"template[C++ Intro]":"2","note":"b c+d"})"},
        {"q=%22%5C%0A'%3B--", R"({"q":"\"\\\u000a';--"})"},
        {"raw=caf\xC3\xA9", R"({"raw":"café"})"},
        {"", "empty body"},
        {"a=\xFF", "body is not UTF-8"},
        {"a=\xC0\xAF", "body is not UTF-8"},     // an overlong "/"
        {"a=\xED\xA0\x80", "body is not UTF-8"}, // a lone surrogate
        {"no-equals-sign", "item without '='"},
        {"a=1&&b=2", "item without '='"},
        {"a=1&", "item without '='"},
        {"a=%ZZ", "broken percent escape"},
        {"a=%4", "broken percent escape"},
        {"a=%ff", "decoded text is not UTF-8"},
        {"%C3=1", "decoded text is not UTF-8"},
        {"a=%00", "decoded text holds NUL"},
        {std::string("a=\0", 3), "decoded text holds NUL"},
    };
    for (const Case& c : cases) {
        std::vector<FormItem> items;
        std::string reason;
        std::string result;
        // The JSON and the refusal go into one string, so a body accepted by mistake fails the
        // comparison just as a wrong reason does.
        if (decodeFormBody(c.body, &items, &reason)) {
            ReportRecord record;
            fillReportRecord(items, &record);
            result = record.fieldsJson;
        } else {
            result = reason;
        }
        EXPECT_EQ(result, c.fieldsJsonOrReason) << c.body;
    }
}

TEST(FormDecoding, LiftsTheFirstTypeProductAndVersion)
{
    // The fields come in an unusual order and type comes twice: "crash" is lifted because it is
    // first, and "other" does not replace it.
    std::vector<FormItem> items;
    std::string reason;
    ASSERT_TRUE(
        decodeFormBody("productVersion=2.4&type=crash&productID=app&type=other", &items, &reason));
    ReportRecord record;
    fillReportRecord(items, &record);
    EXPECT_EQ(record.type, "crash");
    EXPECT_EQ(record.productId, "app");
    EXPECT_EQ(record.productVersion, "2.4");
}

// What the memory budget charges for a body's decoded items before they are made must cover
// what decoding really takes from the heap, whatever the items' sizes.
TEST(DecodedFormSize, CoversWhatDecodingTakes)
{
    const auto repeated = [](const std::string& item, int times) {
        std::string body = item;
        for (int i = 1; i < times; ++i)
            body += "&" + item;
        return body;
    };
    // The sizes straddle the 15 characters that libstdc++ keeps inside a std::string: the second
    // case fits there, while in the third each 16-byte key and value needs a block of its own. The
    // escaped key shrinks from 18 bytes to 6, so the body is larger than its decoded text.
    const std::string cases[] = {
        repeated("a=1", 10000),
        repeated("key-of-15-bytes=value-15-bytes", 2000),
        repeated("key-of-sixteen-b=value-of-16-byte", 2000),
        repeated("k=" + std::string(300, 'v'), 500),
        repeated("%41%42%43%44%45%46=" + std::string(40, 'x'), 1000),
        "one=" + std::string(100000, 'v'),
    };
    // Blocks from the arenas and blocks mapped apart alike.
    const auto heapBytes = [] {
        const struct mallinfo2 heap = mallinfo2();
        return heap.uordblks + heap.hblkhd;
    };
    for (const std::string& body : cases) {
        const size_t items = formItemCount(body);
        std::vector<FormItem> decoded;
        std::string reason;
        // Read before the reserve, so that the vector's own block is part of what is measured.
        const size_t before = heapBytes();
        decoded.reserve(items);
        ASSERT_TRUE(decodeFormBody(body, &decoded, &reason)) << reason;
        const size_t taken = heapBytes() - before;
        ASSERT_EQ(decoded.size(), items);
        // The estimate is an upper bound and may be larger than what was taken. Only the first 40
        // bytes are printed, as a body can be 100 kB long.
        EXPECT_LE(taken, decodedItemsBytes(body.size(), items)) << body.substr(0, 40);
    }
    EXPECT_EQ(formItemCount("a=1"), 1u);
    // The count is taken from the separators before anything is validated: the trailing "&" makes
    // a third, empty item, although decodeFormBody would refuse this body.
    EXPECT_EQ(formItemCount("a=1&b=2&"), 3u);
}

TEST(IdempotencyKey, QuotedAndBareFormsGiveTheKeyAndAnythingElseADigest)
{
    const std::pair<std::string, std::string> cases[] = {
        {"\"{6f9619ff-8b86-d011-b42d-00c04fc964ff}\"", "{6f9619ff-8b86-d011-b42d-00c04fc964ff}"},
        {"{6f9619ff-8b86-d011-b42d-00c04fc964ff}", "{6f9619ff-8b86-d011-b42d-00c04fc964ff}"},
        {" \t\"abc\" ", "abc"},
        {"abc", "abc"},
        {"\"a\\\"b\\\\c\"", "a\"b\\c"},
        {"\"with space\"", "with space"},
        {"", ""},
        {"   ", ""},
        {"\"\"", ""},
        {"\"abc", "sha256:aa885fb27a812abedb8978a3bb3218cbb01a22d270469b74f23995140175c462"},
        {"\"a\\x\"", "sha256:c8fc1f7c663a6882dd143619c577379fc3b160dc10c44eaa305b9a87ec1cc5ea"},
        {"caf\xC3\xA9", "sha256:850f7dc43910ff890f8879c0ed26fe697c93a067ad93a7d50f466a7028a9bf4e"},
        {"a\x01"
         "b",
         "sha256:82d34c7d68cf28219ce4ab8dd592d88dec35d1ef51625beef76220c2df266bd3"},
        {std::string(200, 'k'), std::string(200, 'k')},
        {std::string(201, 'k'),
         "sha256:ebf0ead0a3b837bc388d6a36c93833fff64a0a8bc8198fc0f1b7b5031dddd254"},
        {"\"" + std::string(201, 'k') + "\"",
         "sha256:eb33b941cd0bd57b95c9684f3cc1e5d04be4b9019a1edf85a710c2af6a926657"},
    };
    for (const auto& [header, key] : cases)
        EXPECT_EQ(normaliseIdempotencyKey(header), key) << header;
    // However long the header, the key stays at 71 characters: "sha256:" and 64 hex digits.
    EXPECT_EQ(normaliseIdempotencyKey(std::string(1 << 20, 'k')).size(), 7u + 64u);
}

TEST(UtcTime, FormatsAndReadsUtc)
{
    EXPECT_EQ(formatUtc(1798022825677), "2026-12-23T10:47:05.677Z");
    // A bare date means midnight UTC. 10:47:05 is 38825 seconds later, which takes 1797984000000
    // to 1798022825000.
    const std::pair<const char*, std::int64_t> valid[] = {
        {"2026-12-23", 1797984000000},
        {"2026-12-23T10:47:05Z", 1798022825000},
        {"2026-12-23T10:47:05.677Z", 1798022825677},
    };
    for (const auto& [text, ms] : valid) {
        std::int64_t parsed = 0;
        EXPECT_TRUE(parseUtc(text, &parsed)) << text;
        EXPECT_EQ(parsed, ms) << text;
    }
    // A time of day needs both the "T" and the closing "Z", and a day must exist in its month, so
    // 31 February is refused and not rolled over into March.
    for (const char* text : {"", "2026-02-31", "2026-13-01", "2026-12-23T10:47:05", "26-12-23",
                             "2026-12-23 10:47:05Z", "2026-12-23T25:00:00Z", "yesterday"}) {
        std::int64_t parsed = 0;
        EXPECT_FALSE(parseUtc(text, &parsed)) << text;
    }
}

TEST(FieldsJson, ItemsComeBackInBodyOrderWithRepeatsAndEveryEscape)
{
    std::vector<FormItem> items;
    std::string reason;
    ASSERT_TRUE(
        decodeFormBody("b=1&a=%22q%22%5C&a=caf%C3%A9%09%0A%01%7F&%F0%9F%98%80=x", &items, &reason))
        << reason;
    ReportRecord record;
    fillReportRecord(items, &record);
    // Counted ahead for the memory budget, to the byte.
    EXPECT_EQ(fieldsJsonBytes(items), record.fieldsJson.size());
    // An empty list still takes the two bytes of "{}".
    EXPECT_EQ(fieldsJsonBytes({}), 2u);
    std::vector<FormItem> decoded;
    ASSERT_TRUE(decodeFieldsJson(record.fieldsJson, &decoded)) << record.fieldsJson;
    // The two items named a stay two members; a JSON reader that keeps one value per name would
    // return three here.
    ASSERT_EQ(decoded.size(), 4u);
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(decoded[i].key, items[i].key) << i;
        EXPECT_EQ(decoded[i].value, items[i].value) << i;
    }
    // A page keeps the first members and counts the rest, which must still be well-formed.
    size_t total = 0;
    ASSERT_TRUE(decodeFirstFields(record.fieldsJson, 2, &decoded, &total));
    // The vector held four items before the call, so a size of two also shows that its old
    // contents are replaced, not added to.
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[1].value, items[1].value);
    EXPECT_EQ(total, 4u);
    // The limit is one member, yet the number in the third is still noticed: values must be
    // strings even past the part that is kept.
    EXPECT_FALSE(decodeFirstFields(R"({"a":"1","b":"2","c":3})", 1, &decoded, &total));

    // What another JSON writer may produce: spaces, short escapes, a surrogate pair, "\/".
    ASSERT_TRUE(decodeFieldsJson(R"( { "k" : "\n\t\/\u00e9\ud83d\ude00" , "k":"" } )", &decoded));
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[0].value, "\n\t/\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(decoded[1].value, "");
    EXPECT_TRUE(decodeFieldsJson("{}", &decoded));
    EXPECT_TRUE(decoded.empty());

    for (const char* broken : {"", "[]", "{", R"({"a":1})", R"({"a":"b",})", R"({"a":"b"} x)",
                               R"({"a":"\ud83d"})", R"({"a":"\x"})", "{\"a\":\"\n\"}"}) {
        EXPECT_FALSE(decodeFieldsJson(broken, &decoded)) << broken;
    }
}

TEST(Export, WritesOneJsonObjectOrOneCsvRowPerReport)
{
    StoredReport report;
    report.id = 7;
    report.idempotencyKey = "k\"1";
    report.receivedAtMs = 1798022825677;
    report.type = "crash";
    report.productId = "app";
    report.productVersion = "2.4";
    // Already JSON, so the JSON line carries it as a nested object, while the CSV row carries it
    // as one quoted cell with its quotes doubled.
    report.fieldsJson = R"({"type":"crash","note":"a,b"})";
    EXPECT_EQ(exportJsonLine(report),
              "{\"id\":7,\"key\":\"k\\\"1\",\"received\":\"2026-12-23T10:47:05.677Z\","
              "\"type\":\"crash\",\"productID\":\"app\",\"productVersion\":\"2.4\","
              "\"fields\":{\"type\":\"crash\",\"note\":\"a,b\"}}\n");
    EXPECT_EQ(exportCsvHeader(), "id,key,received,type,productID,productVersion,fields\r\n");
    EXPECT_EQ(exportCsvRow(report),
              "7,\"k\"\"1\",\"2026-12-23T10:47:05.677Z\",\"crash\",\"app\",\"2.4\","
              "\"{\"\"type\"\":\"\"crash\"\",\"\"note\"\":\"\"a,b\"\"}\"\r\n");
    report.idempotencyKey.clear();
    // An empty key is written as null, not as "". The 19 characters compared end at the comma
    // after it.
    EXPECT_EQ(exportJsonLine(report).substr(0, 19), "{\"id\":7,\"key\":null,");
}

// A summary table's negative count stays a number; anything else that starts like a formula is
// text.
TEST(Export, ASummaryRowKeepsNumbersAndGuardsFormulas)
{
    // The leading apostrophe makes a spreadsheet take the cell as text. "-1+1" starts like a
    // number but is not one as a whole, so it is guarded, and so are "-" and "-.", which have no
    // digits.
    EXPECT_EQ(csvLine({"-30", "12.5", "-0.0417", "=1+2", "-1+1", "-", "-.", "@x"}),
              "\"-30\",\"12.5\",\"-0.0417\",\"'=1+2\",\"'-1+1\",\"'-\",\"'-.\",\"'@x\"\r\n");
}

// A repeated name becomes one name with its values in body order, so that a JSON reader that
// keeps one value per name (Python, jq, JavaScript) loses none of them.
TEST(Export, ARepeatedKeyKeepsEveryValue)
{
    // A repeated name stays where it first appeared, so a, b, a gives a before b. A name that
    // occurs once keeps a plain string and not a list of one, and text that cannot be parsed is
    // passed through unchanged.
    const struct
    {
        const char* stored;
        const char* exported;
    } cases[] = {
        {R"({"type":"crash","note":"a,b"})", R"({"type":"crash","note":"a,b"})"},
        {R"({"a":"2","b":"1","a":"3"})", R"({"a":["2","3"],"b":"1"})"},
        {R"({"a":"1","a":"1","a":"\u00e9\"x"})", "{\"a\":[\"1\",\"1\",\"\xC3\xA9\\\"x\"]}"},
        {R"({})", R"({})"},
        {"not json", "not json"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exportedFieldsJson(c.stored), c.exported) << c.stored;

    StoredReport report;
    report.id = 8;
    report.receivedAtMs = 1798022825677;
    report.type = "t";
    // Both writers must group the repeated a. The product and version left empty come out as "",
    // unlike the empty key, which is null in the JSON line and "" only in the CSV.
    report.fieldsJson = R"({"type":"t","a":"2","a":"3"})";
    EXPECT_EQ(exportJsonLine(report),
              "{\"id\":8,\"key\":null,\"received\":\"2026-12-23T10:47:05.677Z\",\"type\":\"t\","
              "\"productID\":\"\",\"productVersion\":\"\",\"fields\":{\"type\":\"t\",\"a\":[\"2\","
              "\"3\"]}}\n");
    EXPECT_EQ(exportCsvRow(report),
              "8,\"\",\"2026-12-23T10:47:05.677Z\",\"t\",\"\",\"\","
              "\"{\"\"type\"\":\"\"t\"\",\"\"a\"\":[\"\"2\"\",\"\"3\"\"]}\"\r\n");
}

bool parses(std::vector<const char*> arguments, CommandLine* commandLine, std::string* error)
{
    // Parsing expects the program name in the first place, as in argv. The vector is taken by
    // value, so the caller's list is not changed.
    arguments.insert(arguments.begin(), "orbel-collector");
    return parseCommandLine(static_cast<int>(arguments.size()),
                            const_cast<char**>(arguments.data()), commandLine, error);
}

TEST(Options, ReadsEveryFlag)
{
    CommandLine line;
    std::string error;
    ASSERT_TRUE(parses({"--db",
                        "x.db",
                        "--listen",
                        "0.0.0.0:8080",
                        "--max-body",
                        "4096",
                        "--max-pending",
                        "7",
                        "--workers",
                        "9",
                        "--keep-days",
                        "30",
                        "--status",
                        "503",
                        "--verbose",
                        "--tls-cert",
                        "c",
                        "--tls-key",
                        "k",
                        "--max-items",
                        "12",
                        "--max-address-memory",
                        "65536"},
                       &line, &error))
        << error;
    EXPECT_EQ(line.serve.database, "x.db");
    EXPECT_EQ(line.serve.host, "0.0.0.0");
    EXPECT_EQ(line.serve.port, 8080);
    EXPECT_EQ(line.serve.maxBodyBytes, 4096u);
    EXPECT_EQ(line.serve.maxPending, 7u);
    EXPECT_EQ(line.serve.maxItems, 12u);
    EXPECT_EQ(line.serve.addressBodyMemoryBytes, 65536u);
    EXPECT_EQ(line.serve.workers, 9);
    EXPECT_EQ(line.serve.keepDays, 30);
    EXPECT_EQ(line.serve.status, 503);
    EXPECT_TRUE(line.serve.verbose);

    // A fresh CommandLine for each parse keeps earlier values from showing through.
    // --confirm-retention takes no value, so the flag after it must still be read as a flag.
    CommandLine guarded;
    ASSERT_TRUE(parses({"--confirm-retention", "--stall-timeout", "5"}, &guarded, &error)) << error;
    EXPECT_TRUE(guarded.serve.confirmRetention);
    EXPECT_EQ(guarded.serve.stallTimeoutSeconds, 5);

    CommandLine defaults;
    ASSERT_TRUE(parses({}, &defaults, &error));
    EXPECT_EQ(defaults.serve.host, "127.0.0.1");
    EXPECT_EQ(defaults.serve.port, 0);
    // 32 MiB for one body; the memory allowed per address below is 64 MiB, room for two such
    // bodies.
    EXPECT_EQ(defaults.serve.maxBodyBytes, 33554432u);
    EXPECT_FALSE(defaults.serve.confirmRetention);
    EXPECT_EQ(defaults.serve.stallTimeoutSeconds, 30);
    EXPECT_EQ(defaults.serve.maxItems, 100000u);
    EXPECT_EQ(defaults.serve.addressBodyMemoryBytes, 67108864u);

    CommandLine exporting;
    ASSERT_TRUE(parses({"export", "--db", "x.db", "--format", "csv", "--since", "2026-12-23"},
                       &exporting, &error))
        << error;
    EXPECT_EQ(exporting.command, CommandLine::Command::Export);
    EXPECT_EQ(exporting.exportOptions.format, ExportOptions::Format::Csv);
    EXPECT_EQ(exporting.exportOptions.sinceMs, 1797984000000);

    CommandLine behindProxy;
    ASSERT_TRUE(parses({"--base-path", "/orbel/"}, &behindProxy, &error)) << error;
    // The trailing slash is dropped.
    EXPECT_EQ(behindProxy.serve.basePath, "/orbel");

    CommandLine importing;
    ASSERT_TRUE(parses({"import", "--db", "x.db", "-"}, &importing, &error)) << error;
    EXPECT_EQ(importing.command, CommandLine::Command::Import);
    EXPECT_EQ(importing.import.database, "x.db");
    // A lone "-" is taken as the file operand and not as an unknown flag.
    EXPECT_EQ(importing.import.file, "-");
}

TEST(Options, RefusesBadValuesInsteadOfReadingThemAsZero)
{
    // Lenient number parsing would turn "abc" into 0 and "12x" into 12; here the whole text must
    // be a number within range. Others fail for what is absent or extra: a certificate without its
    // key, an export without a format, an import with two files.
    std::vector<std::vector<const char*>> cases = {
        {"--port", "abc"},
        {"--port", "70000"},
        {"--port", "-1"},
        {"--port", ""},
        {"--max-body", "12x"},
        {"--max-body", "0"},
        {"--max-pending", "-5"},
        {"--max-items", "0"},
        {"--max-address-memory", "1k"},
        {"--status", "42"},
        {"--status", "200.5"},
        {"--keep-days", "week"},
        {"--listen", "127.0.0.1"},
        {"--listen", "127.0.0.1:port"},
        {"--workers", "0"},
        {"--stall-timeout", "0"},
        {"--tls-cert", "c"},
        {"--bogus", "1"},
        {"--db"},
        {"--db", ""},
        {"export", "--db", "x.db"},
        {"export", "--format", "xml"},
        {"export", "--format", "csv", "--since", "last week"},
        {"--base-path", "orbel"},
        {"--base-path", ""},
        {"import", "--db"},
        {"import", "a.jsonl", "b.jsonl"},
        {"import", "--format", "csv"},
    };
    if (!builtWithPostgres())
        cases.push_back({"--db", "postgresql://localhost/reports"});
    // The error string is new in each round, so a message left from an earlier case cannot satisfy
    // the check that one was given.
    for (const auto& arguments : cases) {
        CommandLine line;
        std::string error;
        EXPECT_FALSE(parses(arguments, &line, &error)) << arguments.front();
        EXPECT_FALSE(error.empty());
    }
    // A URI is a usage error only where the build has no PostgreSQL store to open it with.
    CommandLine line;
    std::string error;
    EXPECT_EQ(parses({"--db", "postgresql://localhost/reports"}, &line, &error),
              builtWithPostgres());
}

} // namespace
