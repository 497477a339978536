#ifndef ORBELREPORT_COLLECTOR_EXPORTFORMATS_H
#define ORBELREPORT_COLLECTOR_EXPORTFORMATS_H

#include "store/Store.h"

#include <string>
#include <vector>

namespace OrbelCollector {

// The two export formats, written alike by `orbel-collector export` and by the dashboard's
// downloads. Both hold every item of the body, in body order, repeated keys included.

/**
 * The stored fields as an export writes them: the stored object itself, unless a name repeats;
 * then that name appears once, at its first place, with the array of its values in body order
 * ({"a":["2","3"],"b":"1"}), so a JSON reader that keeps one value per name loses none.
 */
std::string exportedFieldsJson(const std::string& fieldsJson);

/**
 * The report as one JSON line: {"id":..,"key":..|null,"received":"..Z","type":..,"productID":..,
 * "productVersion":..,"fields":{..}}.
 */
std::string exportJsonLine(const StoredReport& report);

/** The CSV header, then one row per report: id,key,received,type,productID,productVersion,fields.
 * Every cell is quoted; one that a spreadsheet would run as a formula starts with a quote mark.
 */
std::string exportCsvHeader();
std::string exportCsvRow(const StoredReport& report);

/** One CSV row of @p cells, each quoted and guarded as in exportCsvRow (but a plain number such
 * as "-30" stays a number), ended by CRLF. */
std::string csvLine(const std::vector<std::string>& cells);

} // namespace OrbelCollector

#endif
