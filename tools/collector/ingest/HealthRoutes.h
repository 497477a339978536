#ifndef ORBELREPORT_COLLECTOR_HEALTHROUTES_H
#define ORBELREPORT_COLLECTOR_HEALTHROUTES_H

namespace OrbelCollector {

class GroupCommitWriter;
class HttpServer;

/**
 * GET /healthz: 200 "ok" while reports can be stored; 503 with Retry-After while they cannot,
 * or while they wait and no commit finishes (a writer stuck behind a lock). Answered at once,
 * on the loop thread.
 */
void addHealthRoutes(HttpServer& server, const GroupCommitWriter& writer);

} // namespace OrbelCollector

#endif
