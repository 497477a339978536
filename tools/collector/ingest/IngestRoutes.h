#ifndef ORBELREPORT_COLLECTOR_INGESTROUTES_H
#define ORBELREPORT_COLLECTOR_INGESTROUTES_H

#include <cstddef>
#include <string>

namespace OrbelCollector {

class GroupCommitWriter;
class HttpServer;
class Stats;

struct IngestSettings
{
    int fixedStatus = 0;  // answer this to every report and store nothing (a demo's outage)
    bool verbose = false; // print each stored report readably
    // A body past it is quarantined as its size and first bytes; 0 leaves that to the server.
    size_t maxBodyBytes = 0;
    // A body of more items is quarantined as one over maxBodyBytes is; 0: no limit.
    size_t maxItems = 0;
};

/** Whether a POST to @p path is a report: any path but the health check and the dashboard's. */
bool isReportPath(const std::string& path);

/**
 * Report posts: POST on any path but the reserved ones (/healthz, /login, /api/...), answered
 * only after the writer's verdict, holding no thread meanwhile (the server has read the body and
 * refused one over its hard cap with 413):
 *   200 stored, or a repeat of a stored key;   202 quarantined (can never be accepted, or over
 *                                              IngestSettings::maxBodyBytes or maxItems);
 *   413 over the server's hard cap;            503 + Retry-After when the queue is full or the
 *                                              database fails.
 */
void addIngestRoutes(HttpServer& server, GroupCommitWriter& writer, Stats& stats,
                     const IngestSettings& settings);

} // namespace OrbelCollector

#endif
