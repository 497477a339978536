#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDTOKEN_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDTOKEN_H

#include <string>

namespace OrbelCollector {

/**
 * Reads the dashboard's token: the first line of @p path, without the line end and without
 * spaces or tabs at its ends (an editor's newline or CRLF must not become part of it). False
 * when the file cannot be read or that line is empty; @p error then names the file, never
 * anything it holds.
 */
bool readDashboardToken(const std::string& path, std::string* token, std::string* error);

} // namespace OrbelCollector

#endif
