#ifndef REPORTLOGCATEGORY_H
#define REPORTLOGCATEGORY_H

#include <QtCore/QLoggingCategory>

/**
 * The category the reporter's lines are logged under, "orbel.report". Information lines are
 * info messages, failures warnings; debug is off. QT_LOGGING_RULES chooses what shows:
 * "orbel.report.info=false" keeps only failures, "orbel.report=false" silences the reporter.
 */
Q_DECLARE_LOGGING_CATEGORY(orbelReportLog)

/**
 * Sends every line the reporter logs through Log() to orbelReportLog instead of stderr.
 * Call it once, before the first report; lines then reach the host's Qt message handler from
 * the pool threads that log them.
 */
void routeReportLogToCategory();

#endif // REPORTLOGCATEGORY_H
