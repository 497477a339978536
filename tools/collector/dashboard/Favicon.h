#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_FAVICON_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_FAVICON_H

#include <string>

namespace OrbelCollector {

/** A 16x16 icon of three bars in the ICO format, drawn here rather than kept as a file. */
const std::string& faviconIco();

} // namespace OrbelCollector

#endif
