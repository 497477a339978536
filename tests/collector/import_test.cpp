// `orbel-collector import`: an export put back into a store restored from an older backup
// brings back what came after it, keys and times kept, and nothing twice.
#include "collector/EngineTest.h"
#include "export/ExportReports.h"
#include "export/Import.h"
#include "format/FormDecoding.h"
#include "format/ReportRecordBuilder.h"
#include "store/Store.h"

#include <QtCore/QDir>
#include <QtCore/QRegularExpression>
#include <QtCore/QString>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

using namespace OrbelCollector;

namespace {

// EXPECT_TRUE does not stop the caller, so a body that fails to decode is reported with its reason
// and the record is still built from the items there are. An empty key makes a report without one,
// which the export writes as null.
ReportRecord report(const char* key, std::int64_t receivedAtMs, const std::string& body)
{
    std::vector<FormItem> items;
    std::string error;
    EXPECT_TRUE(decodeFormBody(body, &items, &error)) << error;
    ReportRecord record;
    record.idempotencyKey = key;
    record.receivedAtMs = receivedAtMs;
    record.rawBody = body;
    fillReportRecord(items, &record);
    return record;
}

/** The JSON-lines export of @p store, as `orbel-collector export` writes it. */
std::string exportedWithIds(Store& store)
{
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    ExportOptions options;
    std::string error;
    EXPECT_TRUE(exportReports(store, options, out, &error)) << error;
    // With open_memstream the buffer and size are only sure to be current after a flush or close,
    // so the stream is closed before they are read. The buffer then belongs to the caller, hence
    // the free once the text is copied.
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

/** The export without the ids, which each store numbers itself. */
std::string exported(Store& store)
{
    // The pattern takes the opening brace with the id, so each line then starts at "key". A form
    // field called id is left alone, since its value is a quoted string and not bare digits.
    return QString::fromStdString(exportedWithIds(store))
        .remove(QRegularExpression(QStringLiteral("\\{\"id\":\\d+,")))
        .toStdString();
}

ImportCounts imported(Store& store, const std::string& text, bool succeeds = true,
                      std::string* error = nullptr)
{
    // Mode "r" only reads, which is what makes casting away const acceptable. The stream reads the
    // bytes of text in place, so text must outlive it.
    std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    ImportCounts counts;
    std::string problem;
    EXPECT_EQ(importReports(store, in, &counts, &problem), succeeds) << problem;
    std::fclose(in);
    // The counts are returned after a failed import too, and the message is handed out so that a
    // test can compare it word for word.
    if (error)
        *error = problem;
    return counts;
}

class ImportTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // Both stores stay null on this path.
        if (engineMissing())
            return;
        ASSERT_TRUE(QDir().mkpath(m_dir.filePath(QStringLiteral("restored"))));
        std::string whyNot;
        m_restoredLocation = GetParam().freshLocation(
            m_dir.filePath(QStringLiteral("restored")).toStdString(), &whyNot);
        ASSERT_FALSE(m_restoredLocation.empty()) << whyNot;
        m_live = openTestStore();
        ASSERT_TRUE(m_live);
        m_restored = openTestStore(m_restoredLocation);
        ASSERT_TRUE(m_restored);
    }

    // A failed ASSERT leaves only this function; the calling test goes on.
    void write(Store& store, const std::vector<ReportRecord>& records)
    {
        std::vector<WriteOutcome> outcomes;
        std::string error;
        ASSERT_TRUE(store.writeBatch(records, {}, &outcomes, &error)) << error;
    }

    std::string m_restoredLocation;
    std::unique_ptr<Store> m_live;
    std::unique_ptr<Store> m_restored;
};

TEST_P(ImportTest, ARollbackByRestoreGetsBackWhatCameLaterAndNothingTwice)
{
    // What the backup holds, then what came after it; one of each without a key, and two
    // unkeyed reports that differ only in a field.
    const std::vector<ReportRecord> beforeBackup = {
        report("{6f9619ff-8b86-d011-b42d-00c04fc964ff}", 1798022825677,
               "productID=host&productVersion=2.0&type=recommend&product%5B0%5D%5Bopen%5D=1"),
        report("", 1798022825700, "productID=host&productVersion=2.0&type=feedback&text=caf%C3%A9"),
    };
    // The unkeyed report has the same receive time as the unkeyed one in the backup,
    // 1798022825700, and differs only in text. An import that told unkeyed reports apart by time
    // alone would count three repeats here, not two.
    const std::vector<ReportRecord> afterBackup = {
        report("k-after", 1798022826000, "productID=host&productVersion=2.1&type=export&a=%3D1"),
        report("", 1798022825700, "productID=host&productVersion=2.0&type=feedback&text=other"),
    };
    write(*m_live, beforeBackup);
    write(*m_restored, beforeBackup);
    write(*m_live, afterBackup);

    const std::string liveExport = exportedWithIds(*m_live);
    const ImportCounts first = imported(*m_restored, liveExport);
    EXPECT_EQ(first.imported, 2);
    EXPECT_EQ(first.repeats, 2);
    // Keys, times, types, products and fields as they were, in the same order.
    EXPECT_EQ(exported(*m_restored), exported(*m_live));

    // The same text again finds all four reports in place, two from the backup and two from the
    // first import, so nothing is added.
    const ImportCounts again = imported(*m_restored, liveExport);
    EXPECT_EQ(again.imported, 0);
    EXPECT_EQ(again.repeats, 4);
    EXPECT_EQ(exported(*m_restored), exported(*m_live));
}

TEST_P(ImportTest, ALineThatIsNoReportStopsTheImportAndNamesIt)
{
    const std::string good = "{\"id\":7,\"key\":null,\"received\":\"2026-12-23T10:47:05.677Z\","
                             "\"type\":\"x\",\"productID\":\"p\",\"productVersion\":\"1\","
                             "\"fields\":{\"type\":\"x\",\"productID\":\"p\",\"productVersion\":"
                             "\"1\"}}\r\n";
    // Each bad line is paired with its exact message. An unreadable time gets the same message as
    // a missing one, and a time without milliseconds passes, as the complaint is then about the
    // fields or the key.
    const std::pair<const char*, const char*> cases[] = {
        {"not json", "line 2: not a JSON object of the export"},
        {"{\"key\":null,\"fields\":{}}", "line 2: no \"received\" time"},
        {"{\"received\":\"yesterday\",\"fields\":{}}", "line 2: no \"received\" time"},
        {"{\"received\":\"2026-12-23T10:47:05Z\"}", "line 2: no \"fields\" object"},
        {"{\"received\":\"2026-12-23T10:47:05Z\",\"fields\":{\"a\":{\"b\":\"c\"}}}",
         "line 2: not a JSON object of the export"},
        {"{\"key\":5,\"received\":\"2026-12-23T10:47:05Z\",\"fields\":{}}",
         "line 2: a \"key\" that is neither a string nor null"},
    };
    for (const auto& c : cases) {
        std::string input = good;
        input.append(c.first).append("\n").append(good);
        std::string error;
        imported(*m_restored, input, false, &error);
        EXPECT_EQ(error, c.second) << c.first;
    }
    // The first good line of each run was stored once; the one after the bad line never.
    const std::string stored = exported(*m_restored);
    // The export ends each report with one newline, so counting newlines counts reports. The store
    // is shared by all the cases, so the first line is new in the first run and a repeat in the
    // later ones.
    EXPECT_EQ(std::count(stored.begin(), stored.end(), '\n'), 1) << stored;
    EXPECT_NE(stored.find("\"key\":null,\"received\":\"2026-12-23T10:47:05.677Z\""),
              std::string::npos)
        << stored;
}

INSTANTIATE_ENGINE_TEST_SUITE(ImportTest);

} // namespace
