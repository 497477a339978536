#ifndef ORBELREPORT_COLLECTOR_EXPORTREPORTS_H
#define ORBELREPORT_COLLECTOR_EXPORTREPORTS_H

#include "Options.h"
#include "store/Store.h"

#include <cstdio>
#include <string>

namespace OrbelCollector {

/** `orbel-collector export`: writes every report received since the option's date to @p out, in
 * the format of format/ExportFormats.h the option names; false with @p error. */
bool exportReports(Store& store, const ExportOptions& options, std::FILE* out, std::string* error);

} // namespace OrbelCollector

#endif
