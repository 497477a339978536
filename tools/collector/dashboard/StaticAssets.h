#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_STATICASSETS_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_STATICASSETS_H

namespace OrbelCollector {

// The dashboard's own script and style sheet (static/), compiled in so the server needs no
// files beside it.
extern const char kDashboardScript[];
extern const char kDashboardStyle[];
// Chart.js as Debian's libjs-chart.js ships it (chart.min.js, MIT licence).
extern const char kChartJs[];

} // namespace OrbelCollector

#endif
