/*
 * Checks how open, install and buy-now calls add up per product ID and how reportProductStatus()
 * turns the totals into one form body. The counting calls only change records in memory; a body
 * goes out when the status report is asked for, and the records live on after it until release().
 * Each test therefore counts first, reports next and compares whole bodies last, which pins down
 * key order, numbering and zero counters as well as the sums.
 */
#include "support/ReporterFixture.h"

namespace {

using ProductCountersTest = ReporterFixture;
using Bodies = std::vector<std::string>;

TEST_F(ProductCountersTest, OneOpenedProduct)
{
    reporter()->reportOpenCount("p1", "Editor");
    reporter()->reportProductStatus();
    // Keys appear in byte order, which puts productID and productVersion before product[0],
    // because "I" and "V" sort before "[". Counters never touched are still written, as 0.
    EXPECT_EQ(
        deliveredBodies(),
        Bodies{"productID=host&productVersion=1.0&product[0][buynow]=0&product[0][downloaded]=0"
               "&product[0][name]=Editor&product[0][open]=1&product[0][productID]=p1"
               "&type=recommend"});
}

// Three opens under one ID make open=3, although the last call passes another name: the ID alone
// picks the record, and "M" is dropped.
TEST_F(ProductCountersTest, FirstNameStaysAndOpensAddUp)
{
    reporter()->reportOpenCount("p", "N");
    reporter()->reportOpenCount("p", "N");
    reporter()->reportOpenCount("p", "M");
    reporter()->reportProductStatus();
    EXPECT_EQ(
        deliveredBodies(),
        Bodies{"productID=host&productVersion=1.0&product[0][buynow]=0&product[0][downloaded]=0"
               "&product[0][name]=N&product[0][open]=3&product[0][productID]=p"
               "&type=recommend"});
}

// IDs compare as text, so "10" comes before "9" and takes index 0 even though it was counted
// second.
TEST_F(ProductCountersTest, ProductsAreNumberedInStringOrderOfTheirIds)
{
    reporter()->reportInstallCount("9", "Nine");
    reporter()->reportInstallCount("10", "Ten");
    reporter()->reportProductStatus();
    EXPECT_EQ(
        deliveredBodies(),
        Bodies{"productID=host&productVersion=1.0&product[0][buynow]=0&product[0][downloaded]=1"
               "&product[0][name]=Ten&product[0][open]=0&product[0][productID]=10"
               "&product[1][buynow]=0&product[1][downloaded]=1&product[1][name]=Nine"
               "&product[1][open]=0&product[1][productID]=9&type=recommend"});
}

TEST_F(ProductCountersTest, BuynowCountsEveryEntryAndKeepsTheFirstName)
{
    // The lists pair up by position. The repeated a makes buynow=2 on a single record, and its
    // later name "A2" is ignored.
    reporter()->reportBuynowCount({"a", "b", "a"}, {"A", "B", "A2"});
    reporter()->reportProductStatus();
    EXPECT_EQ(
        deliveredBodies(),
        Bodies{"productID=host&productVersion=1.0&product[0][buynow]=2&product[0][downloaded]=0"
               "&product[0][name]=A&product[0][open]=0&product[0][productID]=a"
               "&product[1][buynow]=1&product[1][downloaded]=0&product[1][name]=B"
               "&product[1][open]=0&product[1][productID]=b&type=recommend"});
}

TEST_F(ProductCountersTest, MissingBuynowNamesReadAsEmpty)
{
    reporter()->reportBuynowCount({"x", "y"}, {"X"});
    reporter()->reportProductStatus();
    EXPECT_EQ(
        deliveredBodies(),
        Bodies{"productID=host&productVersion=1.0&product[0][buynow]=1&product[0][downloaded]=0"
               "&product[0][name]=X&product[0][open]=0&product[0][productID]=x"
               "&product[1][buynow]=1&product[1][downloaded]=0&product[1][name]="
               "&product[1][open]=0&product[1][productID]=y&type=recommend"});
}

TEST_F(ProductCountersTest, NoProductsSendsAndSpoolsNothing)
{
    // Empty lists create no record, and without records the status report must not produce even a
    // body holding just the host's fields.
    reporter()->reportBuynowCount({}, {});
    reporter()->reportProductStatus();
    EXPECT_TRUE(spoolFiles(m_spool.path()).isEmpty());
    EXPECT_TRUE(deliveredBodies().empty());
}

TEST_F(ProductCountersTest, StatusReportsCarryCumulativeTotals)
{
    reporter()->reportInstallCount("p", "P");
    reporter()->reportProductStatus();
    reporter()->reportInstallCount("p", "P");
    reporter()->reportProductStatus();
    // The second body says 2, not 1, because reporting does not reset the counters. The extra
    // parentheses keep the comma between the two bodies from splitting the macro's arguments.
    EXPECT_EQ(
        deliveredBodies(),
        (Bodies{"productID=host&productVersion=1.0&product[0][buynow]=0&product[0][downloaded]=1"
                "&product[0][name]=P&product[0][open]=0&product[0][productID]=p&type=recommend",
                "productID=host&productVersion=1.0&product[0][buynow]=0&product[0][downloaded]=2"
                "&product[0][name]=P&product[0][open]=0&product[0][productID]=p&type=recommend"}));
}

TEST_F(ProductCountersTest, ReleaseStartsFromZero)
{
    reporter()->reportInstallCount("p", "P");
    OrbelReport::release();
    // release() ends the old instance, so the fixture is set up again by hand before reporter() is
    // used. The empty delivery then shows that p is gone, and q later starts at index 0.
    SetUp();
    reporter()->reportProductStatus();
    EXPECT_TRUE(deliveredBodies().empty());

    reporter()->reportOpenCount("q", "Q");
    reporter()->reportProductStatus();
    EXPECT_EQ(
        deliveredBodies(),
        Bodies{"productID=host&productVersion=1.0&product[0][buynow]=0&product[0][downloaded]=0"
               "&product[0][name]=Q&product[0][open]=1&product[0][productID]=q&type=recommend"});
}

TEST_F(ProductCountersTest, ACopyCountsIntoRecordsOfItsOwn)
{
    reporter()->reportInstallCount("p", "P");
    // The copy starts with the install already counted and adds its own, giving 2, while the
    // original stays at 1. Shared records would give 2 in both bodies, and a copy that started
    // empty would give 1 in both.
    OrbelReport copy(*reporter());
    copy.reportInstallCount("p", "P");
    reporter()->reportProductStatus();
    copy.reportProductStatus();
    EXPECT_EQ(
        deliveredBodies(),
        (Bodies{"productID=host&productVersion=1.0&product[0][buynow]=0&product[0][downloaded]=1"
                "&product[0][name]=P&product[0][open]=0&product[0][productID]=p&type=recommend",
                "productID=host&productVersion=1.0&product[0][buynow]=0&product[0][downloaded]=2"
                "&product[0][name]=P&product[0][open]=0&product[0][productID]=p&type=recommend"}));
}

} // namespace
