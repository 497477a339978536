#include "delivery/ReportBody.h"

#include <QtCore/QUrlQuery>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using Items = std::vector<std::pair<QString, QString>>;

QMap<QString, QString> reportMap(const Items& items)
{
    QMap<QString, QString> map;
    for (const auto& item : items)
        map.insert(item.first, item.second);
    return map;
}

struct BodyCase
{
    const char* what;
    Items items;
    QByteArray expected;
};

void PrintTo(const BodyCase& c, std::ostream* out)
{
    *out << c.what;
}

class ReportBodyTest : public ::testing::TestWithParam<BodyCase>
{
};

TEST_P(ReportBodyTest, EncodesExactly)
{
    EXPECT_EQ(OrbelDelivery::encodeReportBody(reportMap(GetParam().items)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ReportBodyTest,
    ::testing::Values(
        BodyCase{"sorted_and_escaped", {{"b", "x y"}, {"a", "1&2"}}, "a=1%262&b=x%20y"},
        BodyCase{"utf8_value", {{"v", QString::fromUtf8("\xC3\xA9")}}, "v=%C3%A9"},
        BodyCase{"utf8_after_ascii_and_longer_than_its_text",
                 {{"a", "x"},
                  {"v", QString::fromUtf8("ab\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
                                          "cd")}},
                 "a=x&v=ab%E2%82%AC%E2%82%AC%E2%82%ACcd"},
        BodyCase{"unreserved_kept", {{"v", "AZaz09-._~"}}, "v=AZaz09-._~"},
        BodyCase{"reserved_escaped", {{"v", "a+b/c?d=e#f*"}}, "v=a%2Bb%2Fc%3Fd%3De%23f%2A"},
        BodyCase{"nul_in_value", {{"v", QString(QChar(0)) + "z"}}, "v=%00z"},
        BodyCase{"empty_value", {{"k", ""}}, "k="}, BodyCase{"empty_map", {}, ""},
        BodyCase{"utf16_key_order",
                 {{"\xC3\xA9", "5"}, {"a", "4"}, {"_", "3"}, {"Z", "2"}, {"B", "1"}},
                 "B=1&Z=2&_=3&a=4&\xC3\xA9=5"},
        // UTF-16 puts a surrogate pair (U+1F600) before U+FFFD; UTF-8 byte order would not.
        BodyCase{"surrogates_before_bmp_top",
                 {{QString::fromUtf8("\xEF\xBF\xBD"), "2"},
                  {QString::fromUtf8("\xF0\x9F\x98\x80"), "1"}},
                 "\xF0\x9F\x98\x80=1&\xEF\xBF\xBD=2"},
        BodyCase{"reporter_keys_verbatim",
                 {{"product[0][name]", "Editor"}, {"template[My Title]", "2"}},
                 "product[0][name]=Editor&template[My Title]=2"},
        BodyCase{"utf8_key_verbatim", {{QString::fromUtf8("cl\xC3\xA9"), "1"}}, "cl\xC3\xA9=1"},
        BodyCase{"key_structure_bytes_escaped", {{"a&b=c", "1"}}, "a%26b%3Dc=1"},
        BodyCase{"key_percent_and_plus_escaped", {{"x%y+z", "1"}}, "x%25y%2Bz=1"},
        BodyCase{
            "key_control_bytes_escaped", {{QString(QChar(0)) + "t\tn\x7F", "1"}}, "%00t%09n%7F=1"}),
    [](const ::testing::TestParamInfo<BodyCase>& param) { return std::string(param.param.what); });

// Whatever a key holds, a standard form decoder must read back exactly the map that was sent:
// no key may split into extra items.
TEST(ReportBodyDecoding, StandardDecoderReadsBackTheSameItems)
{
    const QMap<QString, QString> sent = reportMap({
        {"a&b=c", "1&2=3"},
        {"d", "x y+z"},
        {"pct%41", "%41"},
        {"template[T&injected=1]", "7"},
        {QString::fromUtf8("\xC3\xA9 [k]"), QString::fromUtf8("\xE2\x82\xAC")},
    });
    const QUrlQuery query(QString::fromUtf8(OrbelDelivery::encodeReportBody(sent)));
    QMap<QString, QString> decoded;
    for (const auto& item : query.queryItems(QUrl::FullyDecoded))
        decoded.insert(item.first, item.second);
    EXPECT_EQ(decoded, sent);
}

} // namespace
