#ifndef ORBELREPORT_COLLECTOR_REPORTRECORDBUILDER_H
#define ORBELREPORT_COLLECTOR_REPORTRECORDBUILDER_H

#include "ingest/FormDecoding.h"
#include "store/Store.h"

#include <vector>

namespace OrbelCollector {

/**
 * The row for a decoded report: type, productID and productVersion lifted out of the items
 * (empty when absent; the first one when repeated), and every item, in body order, as one
 * JSON object. The record's key, time and raw body are the caller's to set.
 */
void fillReportRecord(const std::vector<FormItem>& items, ReportRecord* record);

} // namespace OrbelCollector

#endif
