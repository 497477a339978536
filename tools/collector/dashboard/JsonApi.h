/*
 * Declares functions that turn dashboard data already in memory, with the filter that goes with
 * it, into JSON text; none takes a database or reports an error, so loading and its failures
 * belong to the caller.
 */
#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_JSONAPI_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_JSONAPI_H

#include "dashboard/DashboardFilter.h"
#include "dashboard/DashboardQueries.h"
#include "dashboard/ItemQueries.h"

#include <string>
#include <vector>

namespace OrbelCollector {

// The /api answers: the same structures the pages show, as compact JSON documents.

std::string overviewJson(const OverviewData& data, const DashboardFilter& filter);
std::string productsJson(const ProductsData& data, const DashboardFilter& filter);
std::string templatesJson(const TemplatesData& data, const DashboardFilter& filter);
std::string productJson(const ProductData& data, const DashboardFilter& filter);
std::string templateJson(const TemplateData& data, const DashboardFilter& filter);
std::string reportsJson(const std::vector<StoredReport>& rows, const DashboardFilter& filter);
// Needs neither data nor a filter, so an error answer can be built even when loading failed.
std::string problemJson(const std::string& message);

} // namespace OrbelCollector

#endif
