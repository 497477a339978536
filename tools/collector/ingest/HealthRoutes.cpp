/*
 * Answers the health check from two of the writer's state queries, without submitting anything to
 * it.
 */
#include "ingest/HealthRoutes.h"

#include "http/HttpServer.h"
#include "http/RetryAfter.h"
#include "writer/GroupCommitWriter.h"

namespace OrbelCollector {

void addHealthRoutes(HttpServer& server, const GroupCommitWriter& writer)
{
    server.route("GET", exactPath("/healthz"), [&writer](HttpRequest, HttpResponder responder) {
        // Read once, so the status and the text below agree. The writer is captured by reference
        // and must outlive the route.
        const bool available = writer.available();
        if (available && !writer.stalled()) {
            responder.send(plainResponse(200, "ok\n"));
            return;
        }
        HttpResponse response
            = plainResponse(503, available ? "writer stalled: reports wait and no commit finishes\n"
                                           : "database unavailable\n");
        // A base of 10 gives 10 to 20 seconds.
        response.setHeader("Retry-After", retryAfterSeconds(10));
        responder.send(std::move(response));
    });
}

} // namespace OrbelCollector
