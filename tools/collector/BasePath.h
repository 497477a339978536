#ifndef ORBELREPORT_COLLECTOR_BASEPATH_H
#define ORBELREPORT_COLLECTOR_BASEPATH_H

#include <string>

namespace OrbelCollector {

/**
 * Reads --base-path: the path a reverse proxy serves the collector under ("/orbel"), which it
 * strips before passing requests on. "" or "/" is the root. It must start with "/" and hold
 * only letters, digits, "-", ".", "_", "~" and single slashes between segments, none of them
 * "." or "..", so that it can stand in a page, a Location and a cookie's Path as it is.
 * @p base is set without a trailing slash ("" for the root).
 */
bool readBasePath(const std::string& text, std::string* base, std::string* error);

/**
 * The address a browser uses for the collector's own @p path ("/", "/static/dashboard.css",
 * "/products?range=..."): @p path under @p base, "/orbel/" for "/" under "/orbel". Every link,
 * form, redirect, asset and cookie path of the dashboard is made here.
 */
std::string underBasePath(const std::string& base, const std::string& path);

/** The Path of the dashboard's cookies: @p base itself, or "/" at the root. */
std::string cookiePathOf(const std::string& base);

} // namespace OrbelCollector

#endif
