/*
 * Answers health probes from the writer's own state, asked anew on each request, without storing
 * anything itself. The handler keeps a reference to the writer, which must outlive the server's
 * use of the route.
 */
#include "http/HealthRoutes.h"

#include "http/RetryAfter.h"
#include "writer/GroupCommitWriter.h"

namespace OrbelCollector {

void addHealthRoutes(httplib::Server& server, const GroupCommitWriter& writer)
{
    server.Get("/healthz", [&writer](const httplib::Request&, httplib::Response& response) {
        const bool available = writer.available();
        if (available && !writer.stalled()) {
            response.set_content("ok\n", "text/plain");
            return;
        }
        response.status = 503;
        response.set_header("Retry-After", retryAfterSeconds(10));
        // An unavailable database is named first, whether or not the writer is also stalled.
        response.set_content(available ? "writer stalled: reports wait and no commit finishes\n"
                                       : "database unavailable\n",
                             "text/plain");
    });
}

} // namespace OrbelCollector
