// The two ways out of the store, `orbel-collector export` and the dashboard's downloads, write the
// same bytes for the same report: every item in body order, a repeated key's values together in
// one array, formulas defused.
#include "collector/EngineTest.h"
#include "export/ExportReports.h"
#include "format/FormDecoding.h"
#include "format/ReportRecordBuilder.h"
#include "store/Store.h"
#include "support/DashboardServer.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <memory>

using namespace OrbelCollector;

namespace {

// Repeated and reordered keys, values a spreadsheet would run, UTF-8, a tab and a line break.
const char* const kBody = "type=x&b=%3D1%2B2&a=2&a=%40SUM(A1)&note=caf%C3%A9%09tab%0Aline"
                          "&productID=-p&productVersion=%09v";

// As the exports write it: "a" once, at its first place, with both values.
const char* const kExportedFieldsJson
    = "{\"type\":\"x\",\"b\":\"=1+2\",\"a\":[\"2\",\"@SUM(A1)\"],"
      "\"note\":\"caf\xc3\xa9\\u0009tab\\u000aline\",\"productID\":\"-p\","
      "\"productVersion\":\"\\u0009v\"}";

class ExportTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        if (engineMissing())
            return;
        m_store = openTestStore();
        ASSERT_TRUE(m_store);
        std::string error;

        std::vector<FormItem> items;
        ASSERT_TRUE(decodeFormBody(kBody, &items, &error)) << error;
        ReportRecord record;
        record.idempotencyKey = "=cmd";
        record.receivedAtMs = 1798022825677; // 2026-12-23T10:47:05.677Z
        record.rawBody = kBody;
        fillReportRecord(items, &record);
        std::vector<WriteOutcome> outcomes;
        ASSERT_TRUE(m_store->writeBatch({record}, {}, &outcomes, &error)) << error;
    }

    std::string commandExport(ExportOptions::Format format)
    {
        char* buffer = nullptr;
        size_t size = 0;
        // The stream allocates the buffer itself; pointer and size are dependable only after a
        // flush or close, so fclose comes before they are read, and the buffer is then released
        // with free.
        std::FILE* out = open_memstream(&buffer, &size);
        ExportOptions options;
        options.database = m_location;
        options.format = format;
        std::string error;
        EXPECT_TRUE(exportReports(*m_store, options, out, &error)) << error;
        std::fclose(out);
        std::string text(buffer, size);
        std::free(buffer);
        return text;
    }

    std::string dashboardExport(const char* path)
    {
        DashboardOptions options;
        options.databaseLocation = m_location;
        DashboardServer server(options);
        httplib::Client client("127.0.0.1", server.port());
        // The same day at both ends must take in that whole day, as the report came at 10:47.
        const auto result = client.Get(std::string(path) + "?from=2026-12-23&to=2026-12-23");
        EXPECT_TRUE(result);
        // EXPECT_TRUE lets the function run on, so an absent result must be caught before it is
        // dereferenced.
        if (!result)
            return std::string();
        EXPECT_EQ(result->status, 200) << result->body;
        return result->body;
    }

    std::unique_ptr<Store> m_store;
};

TEST_P(ExportTest, CommandAndDashboardWriteTheSameCsv)
{
    const std::string expected = std::string(
        "id,key,received,type,productID,productVersion,fields\r\n"
        "1,\"'=cmd\",\"2026-12-23T10:47:05.677Z\",\"x\",\"'-p\",\"'\tv\","
        "\"{\"\"type\"\":\"\"x\"\",\"\"b\"\":\"\"=1+2\"\",\"\"a\"\":[\"\"2\"\","
        "\"\"@SUM(A1)\"\"],\"\"note\"\":\"\"caf\xc3\xa9\\u0009tab\\u000aline\"\","
        "\"\"productID\"\":\"\"-p\"\",\"\"productVersion\"\":\"\"\\u0009v\"\"}\"\r\n");
    EXPECT_EQ(commandExport(ExportOptions::Format::Csv), expected);
    EXPECT_EQ(dashboardExport("/api/export.csv"), expected);
}

TEST_P(ExportTest, CommandAndDashboardWriteTheSameJsonLines)
{
    const std::string expected = std::string("{\"id\":1,\"key\":\"=cmd\",\"received\":"
                                             "\"2026-12-23T10:47:05.677Z\",\"type\":\"x\","
                                             "\"productID\":\"-p\",\"productVersion\":\"\\u0009v\","
                                             "\"fields\":")
                                 + kExportedFieldsJson + "}\n";
    EXPECT_EQ(commandExport(ExportOptions::Format::JsonLines), expected);
    EXPECT_EQ(dashboardExport("/api/export.jsonl"), expected);
}

INSTANTIATE_ENGINE_TEST_SUITE(ExportTest);

} // namespace
