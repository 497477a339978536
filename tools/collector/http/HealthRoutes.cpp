#include "http/HealthRoutes.h"

#include "http/RetryAfter.h"
#include "writer/GroupCommitWriter.h"

namespace OrbelCollector {

void addHealthRoutes(httplib::Server& server, const GroupCommitWriter& writer)
{
    server.Get("/healthz", [&writer](const httplib::Request&, httplib::Response& response) {
        if (writer.available()) {
            response.set_content("ok\n", "text/plain");
            return;
        }
        response.status = 503;
        response.set_header("Retry-After", retryAfterSeconds(10));
        response.set_content("database unavailable\n", "text/plain");
    });
}

} // namespace OrbelCollector
