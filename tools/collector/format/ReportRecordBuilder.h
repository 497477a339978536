#ifndef ORBELREPORT_COLLECTOR_REPORTRECORDBUILDER_H
#define ORBELREPORT_COLLECTOR_REPORTRECORDBUILDER_H

#include "format/FormItem.h"
#include "store/Store.h"

#include <vector>

namespace OrbelCollector {

/**
 * The row for a decoded report: type, productID and productVersion lifted out of the items
 * (empty when absent; the first one when repeated), and every item, in body order, as one
 * JSON object (encodeFieldsJson). The record's key, time and raw body are the caller's to set.
 */
void fillReportRecord(const std::vector<FormItem>& items, ReportRecord* record);

/** Longest type, productID or productVersion a row takes: the columns the reads index. */
constexpr size_t kMaxLiftedFieldBytes = 256;

/**
 * False, with the reason in @p reason, when a lifted field is longer than kMaxLiftedFieldBytes.
 * An index entry has a size limit on PostgreSQL (about 2.7 kB), and a row past it would fail
 * its whole batch each time its client sent it again; such a report is quarantined instead,
 * on every engine alike.
 */
bool liftedFieldsFit(const ReportRecord& record, std::string* reason);

} // namespace OrbelCollector

#endif
