#ifndef ORBELREPORT_TESTS_STATUSBODIES_H
#define ORBELREPORT_TESTS_STATUSBODIES_H

#include <map>
#include <string>
#include <utility>
#include <vector>

// The "recommend" report as the library sends it, built from the counts a test expects, for the
// tests whose point is what was counted rather than how a body is laid out. A new product counter
// is a key in the list in StatusBodies.cpp; the tests that pin the layout byte for byte keep their
// bodies written out.

/** One product as a "recommend" report is expected to carry it. */
struct ProductCounts
{
    std::string productId;
    std::string name;
    /** By the counter's key ("downloaded", "open", "buynow"); a counter not named here is 0. */
    std::map<std::string, int> counts;
};

using StatusFields = std::vector<std::pair<std::string, std::string>>;

/**
 * The fields of a "recommend" report from host @p hostId @p hostVersion, in the order the library
 * sends its keys, @p products numbered from 0 in the order given (the library's order is its ids'
 * string order: list them so).
 */
StatusFields recommendFields(const std::vector<ProductCounts>& products,
                             const std::string& hostId = "host",
                             const std::string& hostVersion = "1.0");

/**
 * The body of recommendFields(), "key=value" joined by '&'. Names and ids must be plain text
 * the form encoding leaves as it is (letters, digits, '-', '_', '.', '~'); anything else is the
 * body format tests' business.
 */
std::string recommendBody(const std::vector<ProductCounts>& products,
                          const std::string& hostId = "host",
                          const std::string& hostVersion = "1.0");

#endif
