#include "http/IngestRoutes.h"

#include "ConsoleLog.h"
#include "Stats.h"
#include "UtcTime.h"
#include "http/RetryAfter.h"
#include "ingest/FormDecoding.h"
#include "ingest/IdempotencyKey.h"
#include "ingest/ReportRecordBuilder.h"
#include "writer/GroupCommitWriter.h"

namespace OrbelCollector {
namespace {

// Everything but the health check and the dashboard's room (its API and the login form's POST):
// clients post to whatever URL the host was given. A route with a content reader is tried
// before any other POST route, so the dashboard's paths must be left out here.
constexpr const char* kReportPaths = R"(/(?!healthz$|login$|logout$|api/).*)";
// A writer that neither commits nor fails in this long is as good as down.
constexpr auto kVerdictTimeout = std::chrono::seconds(30);
// A full queue drains in moments; a failing database takes longer to come back.
constexpr int kRetryAfterBusySeconds = 2;
constexpr int kRetryAfterUnavailableSeconds = 10;

// Report texts are the client's: control characters are shown as \xNN, so that no value can
// move the cursor, recolour the terminal or fake a line of its own.
std::string printable(const std::string& text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            shown += "\\x";
            shown.push_back(kHex[byte >> 4]);
            shown.push_back(kHex[byte & 0x0F]);
        } else {
            shown.push_back(c);
        }
    }
    return shown;
}

void printReport(const ReportRecord& report, const std::vector<FormItem>& items)
{
    std::string text = "report: type=" + printable(report.type)
                       + " product=" + printable(report.productId) + " "
                       + printable(report.productVersion) + "\n";
    for (const FormItem& item : items)
        text += "    " + printable(item.key) + " = " + printable(item.value) + "\n";
    printBlock(text);
}

void answerUnavailable(httplib::Response& response, int retryBaseSeconds)
{
    response.status = 503;
    response.set_header("Retry-After", retryAfterSeconds(retryBaseSeconds));
    response.set_content("try again later\n", "text/plain");
}

// Reads the body up to the limit. A declared length over it is refused by the server itself
// (set_payload_max_length, which answers 413); this catches chunked bodies. False when the body
// is too large or could not be read whole: nothing of it is stored.
bool readBody(const httplib::ContentReader& reader, size_t maxBytes, std::string* body)
{
    return reader([&](const char* data, size_t length) {
        if (body->size() + length > maxBytes)
            return false;
        body->append(data, length);
        return true;
    });
}

void handleReport(const httplib::Request& request, httplib::Response& response,
                  const httplib::ContentReader& reader, GroupCommitWriter& writer, Stats& stats,
                  const IngestSettings& settings)
{
    GroupCommitWriter::Expected expected = writer.expect();
    std::string body;
    if (!readBody(reader, settings.maxBodyBytes, &body)) {
        // Past the limit, or the client went away mid-body (then no one reads the answer).
        response.status = 413;
        return;
    }
    const std::int64_t receivedAtMs = nowMs();
    const std::string key = normaliseIdempotencyKey(request.get_header_value("Idempotency-Key"));
    std::vector<FormItem> items;
    std::string reason;
    ReportRecord report;
    bool acceptable = decodeFormBody(body, &items, &reason);
    if (acceptable) {
        fillReportRecord(items, &report);
        acceptable = liftedFieldsFit(report, &reason);
    }

    if (settings.fixedStatus != 0) {
        response.status = settings.fixedStatus;
        if (settings.fixedStatus == 503) {
            // An outage played on purpose is still a 503 the hosts saw: the dashboard counts it.
            stats.countUnavailable(UnavailableCause::OutagePlayed);
            response.set_header("Retry-After", retryAfterSeconds(kRetryAfterUnavailableSeconds));
        }
        if (settings.verbose)
            logLine("answered " + std::to_string(settings.fixedStatus) + " to a report of type "
                    + printable(report.type));
        return;
    }

    std::future<Verdict> verdict;
    if (acceptable) {
        report.idempotencyKey = key;
        report.receivedAtMs = receivedAtMs;
        report.rawBody = std::move(body);
        // Moved only when it is not printed below.
        verdict = writer.submit(std::move(expected), settings.verbose ? report : std::move(report));
    } else {
        verdict = writer.submit(std::move(expected),
                                QuarantinedBody{key, receivedAtMs, reason, std::move(body)});
    }
    const bool answered = verdict.wait_for(kVerdictTimeout) == std::future_status::ready;
    const Verdict answer = answered ? verdict.get() : Verdict::Unavailable;
    switch (answer) {
    case Verdict::Stored:
        stats.countStored(!key.empty());
        response.status = 200;
        if (settings.verbose)
            printReport(report, items); // NOLINT(bugprone-use-after-move): copied when verbose
        break;
    case Verdict::Repeat:
        stats.countRepeat();
        response.status = 200;
        break;
    case Verdict::Quarantined:
        stats.countQuarantined();
        // Accepted so that the client lets go of it: it could only ever be posted again.
        response.status = 202;
        if (settings.verbose)
            logLine("quarantined a body that cannot be accepted (" + reason + ")");
        break;
    case Verdict::Busy:
        stats.countUnavailable(UnavailableCause::QueueFull);
        answerUnavailable(response, kRetryAfterBusySeconds);
        break;
    case Verdict::Unavailable:
        stats.countUnavailable(answered ? UnavailableCause::StoreFailing
                                        : UnavailableCause::WriterStalled);
        answerUnavailable(response, kRetryAfterUnavailableSeconds);
        break;
    }
}

} // namespace

void addIngestRoutes(httplib::Server& server, GroupCommitWriter& writer, Stats& stats,
                     const IngestSettings& settings)
{
    server.set_payload_max_length(settings.maxBodyBytes);
    // Every 413, whether the server refused the declared length or the handler the body read.
    server.set_logger([](const httplib::Request&, const httplib::Response& response) {
        if (response.status == 413)
            collectorMetrics().tooLarge.add();
    });
    server.Post(kReportPaths, [&writer, &stats, settings](const httplib::Request& request,
                                                          httplib::Response& response,
                                                          const httplib::ContentReader& reader) {
        handleReport(request, response, reader, writer, stats, settings);
    });
}

} // namespace OrbelCollector
