#ifndef ORBELREPORT_COLLECTOR_INGESTROUTES_H
#define ORBELREPORT_COLLECTOR_INGESTROUTES_H

#include <httplib.h>

#include <cstddef>

namespace OrbelCollector {

class GroupCommitWriter;
class Stats;

struct IngestSettings
{
    size_t maxBodyBytes = size_t{1024} * 1024;
    int fixedStatus = 0;  // answer this to every report and store nothing (a demo's outage)
    bool verbose = false; // print each stored report readably
};

/**
 * Report posts: POST on any path but the reserved ones (/healthz, /api/...), answered only
 * after the writer's verdict:
 *   200 stored, or a repeat of a stored key;   202 quarantined (can never be accepted);
 *   413 over the size limit;                   503 + Retry-After when the queue is full or the
 *                                              database fails.
 */
void addIngestRoutes(httplib::Server& server, GroupCommitWriter& writer, Stats& stats,
                     const IngestSettings& settings);

} // namespace OrbelCollector

#endif
