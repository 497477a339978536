#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_RETURNPATH_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_RETURNPATH_H

#include <string>

namespace OrbelCollector {

/**
 * Where signing in returns to: @p asked when it is a path on this site ("/products?range=7d"),
 * else "/". Anything a browser could read as another site ("//host", "/\host", "https:..."),
 * a control character or an overlong text falls back, so the form is no open redirect.
 */
std::string safeReturnPath(const std::string& asked);

} // namespace OrbelCollector

#endif
