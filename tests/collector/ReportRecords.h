#ifndef ORBELREPORT_TESTS_COLLECTOR_REPORTRECORDS_H
#define ORBELREPORT_TESTS_COLLECTOR_REPORTRECORDS_H

#include "store/Store.h"

#include <cstdint>
#include <string>
#include <vector>

// The rows the store tests write, built in one place: a field a row gains is set here, not in
// each engine's suite.

/**
 * A report as the ingest leaves it: of @p type, from @p product 1.0, received at @p receivedAtMs,
 * under @p key (none when empty), its body naming its type and key so that no two keys share one.
 */
inline OrbelCollector::ReportRecord reportRecord(const std::string& key, std::int64_t receivedAtMs,
                                                 const std::string& type = "status",
                                                 const std::string& product = "p1")
{
    OrbelCollector::ReportRecord record;
    record.idempotencyKey = key;
    record.receivedAtMs = receivedAtMs;
    record.type = type;
    record.productId = product;
    record.productVersion = "1.0";
    record.rawBody = "type=" + type + "&n=" + key;
    record.fieldsJson = "{\"type\":\"" + type + "\"}";
    return record;
}

/** @p count reports keyed @p prefix followed by @p first, @p first + 1, ..., received from 1000 ms
 * on. */
inline std::vector<OrbelCollector::ReportRecord> keyedReports(const std::string& prefix, int first,
                                                              int count)
{
    std::vector<OrbelCollector::ReportRecord> reports;
    for (int i = first; i < first + count; ++i)
        reports.push_back(reportRecord(prefix + std::to_string(i), 1000 + i));
    return reports;
}

#endif
