#ifndef ORBELREPORT_SYSTEMPROXY_H
#define ORBELREPORT_SYSTEMPROXY_H

#include <curl/curl.h>

#include <QtCore/QByteArray>

#include <string>

namespace OrbelDelivery {

/**
 * On Windows, when none of the proxy variables libcurl reads (http_proxy, HTTPS_PROXY,
 * ALL_PROXY and their other cases) is set, sends the transfer of @p handle through the proxy
 * the user configured in the system settings: the fixed proxy and bypass list, or what the PAC
 * script (its URL, or one found by auto-detection) answers for @p url. Elsewhere, or with a
 * variable set, or with no system proxy, libcurl's own choice stands. The no_proxy variable
 * is honoured beside the system's bypass list.
 *
 * The settings are read for every transfer (a registry read). A PAC script's answer, which can
 * take seconds (auto-detection, the script's download), is kept per report host for a minute,
 * and a lookup that failed for five: meanwhile the fixed settings stand. Called on pool
 * threads only: the lookup may block, and the host's thread never waits on the network.
 */
void useSystemProxy(CURL* handle, const QByteArray& url);

/** Forgets the PAC answers kept (tests and measurements). */
void forgetSystemProxyAnswers();

/**
 * The proxy for a URL of @p scheme ("http", "https") in a WinHTTP proxy list ("host:port",
 * "http=host:port;https=host:port", several entries separated by ";" or white space), as
 * libcurl takes it ("http://host:port"); empty when the list names none for that scheme.
 */
std::string proxyForScheme(const std::string& proxyList, const std::string& scheme);

/**
 * A WinHTTP bypass list ("*.corp.example;10.*;<local>") as libcurl's no-proxy list
 * (".corp.example,10.0.0.0/8"): host names, domain suffixes and address ranges, comma
 * separated. Entries libcurl cannot express (<local>, other wildcards) are left out.
 */
std::string noProxyFromBypassList(const std::string& bypassList);

} // namespace OrbelDelivery

#endif
