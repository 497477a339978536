#ifndef ORBELREPORT_COLLECTOR_DRAWNTOKENFILE_H
#define ORBELREPORT_COLLECTOR_DRAWNTOKENFILE_H

#include <string>

namespace OrbelCollector {

/** The name of the file a drawn dashboard token is kept in when stdout is no terminal. */
constexpr const char* kDrawnTokenFileName = "drawn-dashboard-token";

/**
 * Where a collector without --dashboard-token-file keeps the token it drew: in the unit's state
 * folder ($STATE_DIRECTORY), else beside a SQLite @p database, else in the current folder.
 */
std::string drawnTokenPath(const std::string& database);

/**
 * Writes @p token and a line end to @p path, readable by this user only (0600, also when the
 * file was there with other modes); a symbolic link at @p path is refused.
 */
bool writeDrawnToken(const std::string& path, const std::string& token, std::string* error);

} // namespace OrbelCollector

#endif
