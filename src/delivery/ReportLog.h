#ifndef ORBELREPORT_REPORTLOG_H
#define ORBELREPORT_REPORTLOG_H

namespace OrbelDelivery {

/** The tag and levels of every line the delivery logs through the host's Log. */
namespace ReportLog {

constexpr char kTag[] = "Report";
constexpr int kInfo = 1;
constexpr int kFailure = 2;

} // namespace ReportLog
} // namespace OrbelDelivery

#endif
