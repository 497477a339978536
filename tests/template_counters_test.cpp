/*
 * Drives the library's template counters through its public calls and compares the form bodies a
 * loopback server receives with bodies written out in full. A test registers names and defaults,
 * counts uses, then asks for a status report, which carries the totals so far. The later,
 * parameterised part makes calls while the URL is empty and checks what has survived once
 * reporting is on.
 */
#include "support/ReporterFixture.h"
#include "support/StatusBodies.h"

#include <QtCore/QUrlQuery>

namespace {

using TemplateCountersTest = ReporterFixture;
using Bodies = std::vector<std::string>;
using Info = QMap<QString, QString>;

// By position these are the defaults of mainTitle, author, dateTime and creditsThanks.
const QStringList kDefaults = {"Title", "Me", "Today", "Thanks"};

// The first use differs from the defaults in author ("You" against "Me") and in creditsThanks,
// which is left out and so reads as empty against "Thanks". The same use again matches what was
// last seen: both totals stay at 1 while the template's count goes to 2.
TEST_F(TemplateCountersTest, ChangedTextsAreCountedAgainstTheLastSeen)
{
    reporter()->recordTemplateName(5, "T");
    reporter()->setTemplateDefaultValue(kDefaults);
    const Info use
        = {{"templateID", "5"}, {"mainTitle", "Title"}, {"author", "You"}, {"dateTime", "Today"}};
    reporter()->reportTemplateCount(use);
    reporter()->reportTemplateStatus();
    reporter()->reportTemplateCount(use); // nothing changed this time
    reporter()->reportTemplateStatus();

    EXPECT_EQ(deliveredBodies(),
              (Bodies{"author=1&creditsThanks=1&dateTime=0&mainTitle=0&productID=host"
                      "&productVersion=1.0&template[T]=1&type=titleCredits",
                      "author=1&creditsThanks=1&dateTime=0&mainTitle=0&productID=host"
                      "&productVersion=1.0&template[T]=2&type=titleCredits"}));
}

// Id 7 starts the record at 1 without comparing or remembering its text, so the next "x" still
// counts as a change. Id 8 sets the record back to 1 but leaves the mainTitle total and the last
// seen "x" alone, which is why the "x" under "abc" adds no second change.
TEST_F(TemplateCountersTest, UnregisteredIdsShareOneRecordThatStartsOver)
{
    struct Step
    {
        Info use;
        const char* body;
    };
    const Step steps[] = {
        {{{"templateID", "7"}, {"mainTitle", "x"}},
         "author=0&creditsThanks=0&dateTime=0&mainTitle=0&productID=host&productVersion=1.0"
         "&template[A001]=1&type=titleCredits"},
        // A missing id reads as 0 and finds that record, so this use is counted normally.
        {{{"mainTitle", "x"}},
         "author=0&creditsThanks=0&dateTime=0&mainTitle=1&productID=host&productVersion=1.0"
         "&template[A001]=2&type=titleCredits"},
        {{{"templateID", "8"}},
         "author=0&creditsThanks=0&dateTime=0&mainTitle=1&productID=host&productVersion=1.0"
         "&template[A001]=1&type=titleCredits"},
        {{{"templateID", "abc"}, {"mainTitle", "x"}},
         "author=0&creditsThanks=0&dateTime=0&mainTitle=1&productID=host&productVersion=1.0"
         "&template[A001]=2&type=titleCredits"},
    };
    for (const Step& step : steps) {
        reporter()->reportTemplateCount(step.use);
        reporter()->reportTemplateStatus();
        // Without this wait the last body could still be that of an earlier step.
        waitForDelivery();
        ASSERT_FALSE(m_server.bodies().empty());
        EXPECT_EQ(m_server.bodies().back(), step.body);
    }
}

TEST_F(TemplateCountersTest, ANameCannotInjectItems)
{
    reporter()->recordTemplateName(1, "a&b=c");
    reporter()->reportTemplateCount({{"templateID", "1"}});
    reporter()->reportTemplateStatus();

    const Bodies bodies = deliveredBodies();
    // An assertion rather than an expectation, because front() below needs a body to be there.
    ASSERT_EQ(bodies, Bodies{"author=0&creditsThanks=0&dateTime=0&mainTitle=0&productID=host"
                             "&productVersion=1.0&template[a%26b%3Dc]=1&type=titleCredits"});
    const QUrlQuery decoded(QString::fromStdString(bodies.front()));
    EXPECT_EQ(decoded.queryItemValue("template[a&b=c]", QUrl::FullyDecoded), "1");
    EXPECT_FALSE(decoded.hasQueryItem("template[a"));
    // Unescaped, the name would split at its '&' into "template[a" and "b", making nine items.
    EXPECT_EQ(decoded.queryItems().size(), 8);
}

// Id 5 stays "T" because the second name is ignored. Ids 1 and 2 share "S" with two uses and one;
// the body shows 1, the count of the later id, and not the sum 3.
TEST_F(TemplateCountersTest, RegistrationKeepsTheFirstNameAndLaterIdsWinASharedName)
{
    reporter()->recordTemplateName(5, "T");
    reporter()->recordTemplateName(5, "U");
    reporter()->recordTemplateName(1, "S");
    reporter()->recordTemplateName(2, "S");
    for (const char* id : {"5", "1", "1", "2"})
        reporter()->reportTemplateCount({{"templateID", id}});
    reporter()->reportTemplateStatus();
    EXPECT_EQ(deliveredBodies(),
              Bodies{"author=0&creditsThanks=0&dateTime=0&mainTitle=0&productID=host"
                     "&productVersion=1.0&template[S]=1&template[T]=1&type=titleCredits"});
}

TEST_F(TemplateCountersTest, NoQualifyingTemplateSendsNothing)
{
    reporter()->recordTemplateName(5, "T"); // never used: count 0
    reporter()->recordTemplateName(6, "");  // used, but has no name
    reporter()->setTemplateDefaultValue(kDefaults);
    // The author differs from its default, yet a changed text alone does not cause a report.
    reporter()->reportTemplateCount({{"templateID", "6"}, {"author", "changed"}});
    reporter()->reportTemplateStatus();
    EXPECT_TRUE(spoolFiles(m_spool.path()).isEmpty());
    EXPECT_TRUE(deliveredBodies().empty());
}

// Had the second list replaced the first, the three texts this use leaves out would differ from
// "Me", "Today" and "Thanks" and count 1 each.
TEST_F(TemplateCountersTest, OnlyTheFirstDefaultsCountAndMissingOnesReadAsEmpty)
{
    reporter()->setTemplateDefaultValue({"Title"});
    reporter()->setTemplateDefaultValue(kDefaults);
    reporter()->recordTemplateName(5, "T");
    reporter()->reportTemplateCount({{"templateID", "5"}, {"mainTitle", "Title"}});
    reporter()->reportTemplateStatus();
    EXPECT_EQ(deliveredBodies(),
              Bodies{"author=0&creditsThanks=0&dateTime=0&mainTitle=0&productID=host"
                     "&productVersion=1.0&template[T]=1&type=titleCredits"});
}

// Which members act while reporting is off: each case counts with the URL empty, then turns
// reporting on and asks for the status reports.
struct GateCase
{
    const char* member;
    std::function<void(OrbelReport*)> whileOff;
    std::function<void(OrbelReport*)> afterOn;
    // In sorted order, as deliveredBodies() returns them; empty when nothing may arrive.
    Bodies expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GateCase.
void PrintTo(const GateCase& c, std::ostream* out)
{
    *out << c.member;
}

// The fixture is already a Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class ReportingGateTest : public ReporterFixture, public ::testing::WithParamInterface<GateCase>
{
};

TEST_P(ReportingGateTest, MembersActOrNotWhileReportingIsOff)
{
    // SetUp() has already turned reporting on, so it is turned off here on the same instance,
    // whose counts carry over to the second half.
    reporter()->reportInitialize(QString(), m_spool.path());
    GetParam().whileOff(reporter());
    // Lets pending jobs finish first, so that a file written late cannot be missed.
    waitForDelivery();
    EXPECT_TRUE(spoolFiles(m_spool.path()).isEmpty());

    reporter()->reportInitialize(m_server.url(), m_spool.path());
    GetParam().afterOn(reporter());
    EXPECT_EQ(deliveredBodies(), GetParam().expected);
}

// Asking for both kinds also shows that the kind with nothing counted sends no body.
void sendBoth(OrbelReport* r)
{
    r->reportProductStatus();
    r->reportTemplateStatus();
}

const char kUnregisteredOnly[] = "author=0&creditsThanks=0&dateTime=0&mainTitle=0&productID=host"
                                 "&productVersion=1.0&template[A001]=1&type=titleCredits";

INSTANTIATE_TEST_SUITE_P(
    Gate, ReportingGateTest,
    ::testing::Values(
        GateCase{"reportInstallCount_counts",
                 [](OrbelReport* r) { r->reportInstallCount("p", "P"); },
                 sendBoth,
                 {recommendBody({{"p", "P", {{"downloaded", 1}}}})}},
        GateCase{"reportBuynowCount_counts",
                 [](OrbelReport* r) { r->reportBuynowCount({"p"}, {"P"}); },
                 sendBoth,
                 {recommendBody({{"p", "P", {{"buynow", 1}}}})}},
        GateCase{"reportOpenCount_ignored",
                 [](OrbelReport* r) { r->reportOpenCount("p", "P"); },
                 sendBoth,
                 {}},
        GateCase{"reportTemplateCount_counts",
                 [](OrbelReport* r) {
                     r->reportTemplateCount({{"templateID", "7"}});
                 },
                 sendBoth,
                 {kUnregisteredOnly}},
        // Unrecorded, so the later use takes the unregistered path instead of counting as T.
        GateCase{"recordTemplateName_ignored",
                 [](OrbelReport* r) { r->recordTemplateName(5, "T"); },
                 [](OrbelReport* r) {
                     r->reportTemplateCount({{"templateID", "5"}});
                     sendBoth(r);
                 },
                 {kUnregisteredOnly}},
        // Stored, so a use with exactly the defaults changes no text.
        GateCase{"setTemplateDefaultValue_stores",
                 [](OrbelReport* r) { r->setTemplateDefaultValue(kDefaults); },
                 [](OrbelReport* r) {
                     // Registered only now, since a name recorded while reporting is off is
                     // ignored.
                     r->recordTemplateName(5, "T");
                     // All four texts are given: one left out would read as empty and count as
                     // changed.
                     r->reportTemplateCount({{"templateID", "5"},
                                             {"mainTitle", "Title"},
                                             {"author", "Me"},
                                             {"dateTime", "Today"},
                                             {"creditsThanks", "Thanks"}});
                     sendBoth(r);
                 },
                 {"author=0&creditsThanks=0&dateTime=0&mainTitle=0&productID=host"
                  "&productVersion=1.0&template[T]=1&type=titleCredits"}},
        GateCase{"status_reports_ignored",
                 [](OrbelReport* r) {
                     // Gives both status reports something to send, so that their silence is due
                     // to the gate and not to zero counts.
                     r->reportInstallCount("p", "P");
                     r->reportTemplateCount({{"templateID", "7"}});
                     sendBoth(r);
                 },
                 [](OrbelReport*) {},
                 {}}),
    [](const ::testing::TestParamInfo<GateCase>& param) {
        // Becomes part of the test's name, so each member string must be unique and hold only
        // letters, digits and underscores.
        return std::string(param.param.member);
    });

} // namespace
