#ifndef ORBELREPORT_COLLECTOR_HEALTHROUTES_H
#define ORBELREPORT_COLLECTOR_HEALTHROUTES_H

#include <httplib.h>

namespace OrbelCollector {

class GroupCommitWriter;

/**
 * GET /healthz: 200 "ok" while reports can be stored; 503 with Retry-After while they cannot,
 * or while they wait and no commit finishes (a writer stuck behind a lock).
 */
void addHealthRoutes(httplib::Server& server, const GroupCommitWriter& writer);

} // namespace OrbelCollector

#endif
