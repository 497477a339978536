#include "ingest/IngestRoutes.h"

#include "ConsoleLog.h"
#include "Metrics.h"
#include "Stats.h"
#include "UtcTime.h"
#include "format/DecodedFormSize.h"
#include "format/FormDecoding.h"
#include "format/Json.h"
#include "format/ReportRecordBuilder.h"
#include "http/HttpServer.h"
#include "http/RetryAfter.h"
#include "ingest/IdempotencyKey.h"
#include "writer/GroupCommitWriter.h"

#include <algorithm>

namespace OrbelCollector {
namespace {

// A full queue drains in moments, as do the bodies that hold the memory; a failing database
// takes longer to come back.
constexpr int kRetryAfterBusySeconds = 2;
constexpr int kRetryAfterUnavailableSeconds = 10;
// What is kept of a body over the limit: enough to tell which host sent what.
constexpr size_t kOversizedKeptBytes = 4096;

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
    // One log line, as every line is: the items after the report's head, "; " between them.
    std::string text = "report: type=" + printable(report.type) + " product="
                       + printable(report.productId) + " " + printable(report.productVersion) + ":";
    const char* separator = " ";
    for (const FormItem& item : items) {
        text += separator + printable(item.key) + " = " + printable(item.value);
        separator = "; ";
    }
    logLine(text);
}

HttpResponse unavailable(int retryBaseSeconds)
{
    HttpResponse response = plainResponse(503, "try again later\n");
    response.setHeader("Retry-After", retryAfterSeconds(retryBaseSeconds));
    return response;
}

/** What the request told us, kept until the writer's verdict comes. */
struct ReportInFlight
{
    ReportRecord report; // a copy, when it is printed once stored
    std::vector<FormItem> items;
    std::string key;
    std::string reason; // why it cannot be accepted
    bool oversized = false;
};

// The body is cut to its first bytes here, so the writer's queue and the store hold no more.
// @p over says what it is over ("3000000 items is over --max-items 100000").
QuarantinedBody oversizedBody(ReportInFlight& inFlight, std::int64_t receivedAtMs, std::string body,
                              const std::string& over)
{
    const size_t kept = std::min(body.size(), kOversizedKeptBytes);
    inFlight.oversized = true;
    inFlight.reason = "body of " + over + "; its first " + std::to_string(kept) + " bytes kept";
    body.resize(kept);
    body.shrink_to_fit();
    return QuarantinedBody{inFlight.key, receivedAtMs, inFlight.reason, std::move(body)};
}

HttpResponse answerVerdict(Verdict verdict, const ReportInFlight& report, Stats& stats,
                           const IngestSettings& settings)
{
    switch (verdict) {
    case Verdict::Stored:
        stats.countStored(!report.key.empty());
        if (settings.verbose)
            printReport(report.report, report.items);
        return plainResponse(200, std::string());
    case Verdict::Repeat:
        stats.countRepeat();
        return plainResponse(200, std::string());
    case Verdict::Quarantined:
        stats.countQuarantined();
        if (report.oversized)
            collectorMetrics().quarantinedOversized.add();
        if (settings.verbose)
            logWarning("quarantined a body that cannot be accepted (" + report.reason + ")");
        // Accepted so that the client lets go of it: it could only ever be posted again.
        return plainResponse(202, std::string());
    case Verdict::Busy:
        stats.countUnavailable(UnavailableCause::QueueFull);
        return unavailable(kRetryAfterBusySeconds);
    case Verdict::Stalled:
        stats.countUnavailable(UnavailableCause::WriterStalled);
        return unavailable(kRetryAfterUnavailableSeconds);
    case Verdict::Unavailable:
        break;
    }
    stats.countUnavailable(UnavailableCause::StoreFailing);
    return unavailable(kRetryAfterUnavailableSeconds);
}

HttpResponse fixedAnswer(const ReportRecord& report, Stats& stats, const IngestSettings& settings)
{
    HttpResponse response = plainResponse(settings.fixedStatus, std::string());
    if (settings.fixedStatus == 503) {
        // An outage played on purpose is still a 503 the hosts saw: the dashboard counts it.
        stats.countUnavailable(UnavailableCause::OutagePlayed);
        response.setHeader("Retry-After", retryAfterSeconds(kRetryAfterUnavailableSeconds));
    }
    if (settings.verbose)
        logLine("answered " + std::to_string(settings.fixedStatus) + " to a report of type "
                + printable(report.type));
    return response;
}

void handleReport(HttpRequest request, HttpResponder responder, GroupCommitWriter& writer,
                  Stats& stats, const IngestSettings& settings)
{
    const std::int64_t receivedAtMs = nowMs();
    stats.noteReceived(receivedAtMs);
    auto inFlight = std::make_shared<ReportInFlight>();
    inFlight->key = normaliseIdempotencyKey(request.header("Idempotency-Key"));
    std::string over; // what an oversized body is over
    size_t items = 0;
    if (settings.maxBodyBytes != 0 && request.body.size() > settings.maxBodyBytes) {
        over = std::to_string(request.body.size()) + " bytes is over --max-body "
               + std::to_string(settings.maxBodyBytes);
    } else {
        items = formItemCount(request.body);
        if (settings.maxItems != 0 && items > settings.maxItems)
            over = std::to_string(items) + " items is over --max-items "
                   + std::to_string(settings.maxItems);
    }
    // The decoded form takes its memory from the budget before it is made, so that bodies of
    // many small items cost what the budget allows, not ten times their bytes. It is held for
    // moments, on this thread, so it counts against the whole budget but not the address's.
    // What could never fit is quarantined: a 503 would have its client post it for good.
    BodyBudget::Reservation decoding = request.bodyReservation.forWholeBudget();
    const size_t cap = decoding.budgetCap();
    // False when there is no room now; true when there is, or never will be (@p over says so).
    const auto takeForDecoding = [&](size_t bytes, const char* what) {
        if (cap == 0)
            return true; // a request read without a budget, which it is not to be held to
        if (request.bodyReservation.bytes() + decoding.bytes() + bytes > cap) {
            over = std::to_string(request.body.size()) + " bytes would take "
                   + std::to_string(bytes) + " bytes " + what + ", past the " + std::to_string(cap)
                   + " bytes bodies may hold in memory";
            return true;
        }
        return decoding.grow(bytes);
    };
    bool roomNow = true;
    if (over.empty())
        roomNow = takeForDecoding(decodedItemsBytes(request.body.size(), items), "as items");
    ReportRecord report;
    bool acceptable = false;
    if (over.empty() && roomNow) {
        inFlight->items.reserve(items);
        acceptable = decodeFormBody(request.body, &inFlight->items, &inFlight->reason);
        if (acceptable)
            roomNow = takeForDecoding(fieldsJsonBytes(inFlight->items), "as JSON");
        acceptable = acceptable && roomNow && over.empty();
    }
    if (!roomNow) {
        stats.countUnavailable(UnavailableCause::BodyMemory);
        responder.send(unavailable(kRetryAfterBusySeconds));
        return;
    }
    const bool oversized = !over.empty();
    if (acceptable) {
        fillReportRecord(inFlight->items, &report);
        acceptable = liftedFieldsFit(report, &inFlight->reason);
    }
    // Only a printed report needs its items again; the others' go now, with their share.
    if (!settings.verbose) {
        std::vector<FormItem>().swap(inFlight->items);
        decoding = BodyBudget::Reservation();
    }
    if (settings.fixedStatus != 0) {
        responder.send(fixedAnswer(report, stats, settings));
        return;
    }
    // Taken by the head hook, so that the batch waited for this body.
    const auto begun = std::static_pointer_cast<GroupCommitWriter::Expected>(request.headState);
    GroupCommitWriter::Expected expected = begun ? std::move(*begun) : writer.expect();

    // The writer answers on its own thread once the batch is committed; the responder posts the
    // answer to the connection's.
    auto answer
        = [inFlight, &stats, settings,
           responder = std::make_shared<HttpResponder>(std::move(responder))](Verdict verdict) {
              responder->send(answerVerdict(verdict, *inFlight, stats, settings));
          };
    if (acceptable) {
        report.idempotencyKey = inFlight->key;
        report.receivedAtMs = receivedAtMs;
        report.rawBody = std::move(request.body);
        if (settings.verbose)
            inFlight->report = report;
        writer.submit(std::move(expected), std::move(report), answer);
    } else if (oversized) {
        QuarantinedBody body
            = oversizedBody(*inFlight, receivedAtMs, std::move(request.body), over);
        // The reservation went with the body's bytes; the budget takes the next at once.
        request.bodyReservation = BodyBudget::Reservation();
        writer.submit(std::move(expected), std::move(body), answer);
    } else {
        writer.submit(
            std::move(expected),
            QuarantinedBody{inFlight->key, receivedAtMs, inFlight->reason, std::move(request.body)},
            answer);
    }
}

} // namespace

bool isReportPath(const std::string& path)
{
    // Clients post to whatever URL the host was given; the dashboard's room is left to it.
    return !path.empty() && path[0] == '/' && path != "/healthz" && path != "/login"
           && path != "/logout" && path.compare(0, 5, "/api/") != 0;
}

void addIngestRoutes(HttpServer& server, GroupCommitWriter& writer, Stats& stats,
                     const IngestSettings& settings)
{
    const bool storing = settings.fixedStatus == 0;
    server.route(
        "POST", isReportPath,
        [&writer, &stats, settings](HttpRequest request, HttpResponder responder) {
            handleReport(std::move(request), std::move(responder), writer, stats, settings);
        },
        [&writer, storing](const HttpRequest&) -> std::shared_ptr<void> {
            if (!storing)
                return nullptr;
            return std::make_shared<GroupCommitWriter::Expected>(writer.expect());
        },
        OversizedBodies::Taken);
}

} // namespace OrbelCollector
