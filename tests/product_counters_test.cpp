/*
 * Checks how install, open and buy-now calls add up per product and what reportProductStatus()
 * then sends. One test spells out a whole body; the others are table-driven: a CountingCase holds
 * a lambda of reporter calls and the products expected in each report, which recommendBody() turns
 * into bodies to compare with those delivered. Since the table depends on recommendBody(), the
 * written-out body is the check on the format that does not.
 */
#include "support/ReporterFixture.h"
#include "support/StatusBodies.h"

#include <functional>

namespace {

using Bodies = std::vector<std::string>;

// The layout of a "recommend" body, written out: products in the string order of their ids,
// each with every counter, keys in byte order.
using ProductCountersLayoutTest = ReporterFixture;

TEST_F(ProductCountersLayoutTest, ProductsAreNumberedInStringOrderOfTheirIds)
{
    // As strings, "10" sorts before "9", so it becomes product[0] although it was counted second;
    // numeric order would swap the two.
    reporter()->reportInstallCount("9", "Nine");
    reporter()->reportInstallCount("10", "Ten");
    reporter()->reportOpenCount("9", "Nine");
    reporter()->reportBuynowCount({"10"}, {"Ten"});
    reporter()->reportProductStatus();
    EXPECT_EQ(
        deliveredBodies(),
        Bodies{"productID=host&productVersion=1.0&product[0][buynow]=1&product[0][downloaded]=1"
               "&product[0][name]=Ten&product[0][open]=0&product[0][productID]=10"
               "&product[1][buynow]=0&product[1][downloaded]=1&product[1][name]=Nine"
               "&product[1][open]=1&product[1][productID]=9&type=recommend"});
}

/** What a host does, given a way to release the instance and start a fresh one. */
using HostCalls = std::function<void(OrbelReport*, const std::function<void()>& startAfresh)>;

struct CountingCase
{
    // Also becomes the suffix of the generated test's name, so it must be unique and made of
    // letters, digits and underscores.
    const char* name;
    HostCalls calls;
    std::vector<std::vector<ProductCounts>> reports; // the products of each report sent
};

// A failing case is named by its name, not by its bytes.
void PrintTo(const CountingCase& counting, std::ostream* out)
{
    *out << counting.name;
}

class ProductCountersTest : public ReporterFixture,
                            public ::testing::WithParamInterface<CountingCase>
{
};

TEST_P(ProductCountersTest, ReportsCarryWhatWasCounted)
{
    // startAfresh releases the instance and runs the fixture's SetUp() again inside the same test,
    // so a case can count on both sides of a release.
    GetParam().calls(reporter(), [this] {
        OrbelReport::release();
        SetUp();
    });
    Bodies expected;
    for (const std::vector<ProductCounts>& products : GetParam().reports)
        expected.push_back(recommendBody(products));
    // Sorting discards the order in which a case's reports were sent; the bodies, duplicates
    // included, are what is compared. A case with no reports demands that nothing arrives.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(deliveredBodies(), expected);
    EXPECT_TRUE(spoolFiles(m_spool.path()).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Counting, ProductCountersTest,
    ::testing::Values(
        CountingCase{"OneOpenedProduct",
                     [](OrbelReport* r, const auto&) {
                         r->reportOpenCount("p1", "Editor");
                         r->reportProductStatus();
                     },
                     {{{"p1", "Editor", {{"open", 1}}}}}},
        CountingCase{"FirstNameStaysAndOpensAddUp",
                     [](OrbelReport* r, const auto&) {
                         r->reportOpenCount("p", "N");
                         r->reportOpenCount("p", "N");
                         // The third call still adds to p, giving open=3, but its name M is
                         // dropped in favour of N.
                         r->reportOpenCount("p", "M");
                         r->reportProductStatus();
                     },
                     {{{"p", "N", {{"open", 3}}}}}},
        CountingCase{"BuynowCountsEveryEntryAndKeepsTheFirstName",
                     [](OrbelReport* r, const auto&) {
                         // Ids and names pair by position: a stands at 0 and 2, so it counts twice
                         // and A2 is ignored.
                         r->reportBuynowCount({"a", "b", "a"}, {"A", "B", "A2"});
                         r->reportProductStatus();
                     },
                     {{{"a", "A", {{"buynow", 2}}}, {"b", "B", {{"buynow", 1}}}}}},
        CountingCase{"MissingBuynowNamesReadAsEmpty",
                     [](OrbelReport* r, const auto&) {
                         r->reportBuynowCount({"x", "y"}, {"X"});
                         r->reportProductStatus();
                     },
                     {{{"x", "X", {{"buynow", 1}}}, {"y", "", {{"buynow", 1}}}}}},
        CountingCase{"NoProductsSendsAndSpoolsNothing",
                     [](OrbelReport* r, const auto&) {
                         r->reportBuynowCount({}, {});
                         r->reportProductStatus();
                     },
                     {}},
        CountingCase{"StatusReportsCarryCumulativeTotals",
                     [](OrbelReport* r, const auto&) {
                         r->reportInstallCount("p", "P");
                         r->reportProductStatus();
                         r->reportInstallCount("p", "P");
                         // Sending does not reset a counter: the first body carries downloaded=1,
                         // this one 2.
                         r->reportProductStatus();
                     },
                     {{{"p", "P", {{"downloaded", 1}}}}, {{"p", "P", {{"downloaded", 2}}}}}},
        CountingCase{"ReleaseStartsFromZero",
                     [](OrbelReport* r, const std::function<void()>& startAfresh) {
                         r->reportInstallCount("p", "P");
                         startAfresh();
                         r->reportProductStatus(); // nothing counted since: nothing sent
                         r->reportOpenCount("q", "Q");
                         r->reportProductStatus();
                     },
                     {{{"q", "Q", {{"open", 1}}}}}},
        CountingCase{"ACopyCountsIntoRecordsOfItsOwn",
                     [](OrbelReport* r, const auto&) {
                         r->reportInstallCount("p", "P");
                         // The copy starts from p's count of 1 and raises its own to 2; shared
                         // records would put 2 in both bodies. It is destroyed when the lambda
                         // returns, before the test collects the bodies, so its report has to
                         // outlive it.
                         OrbelReport copy(*r);
                         copy.reportInstallCount("p", "P");
                         r->reportProductStatus();
                         copy.reportProductStatus();
                     },
                     {{{"p", "P", {{"downloaded", 1}}}}, {{"p", "P", {{"downloaded", 2}}}}}}),
    [](const ::testing::TestParamInfo<CountingCase>& param) { return param.param.name; });

} // namespace
