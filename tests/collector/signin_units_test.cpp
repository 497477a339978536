// The sign-in's parts on a clock the test turns: sessions and their end, the slowdown of wrong
// tokens and the memory both may hold, and where a forwarded request came from.
#include "dashboard/DashboardToken.h"
#include "dashboard/SessionTable.h"
#include "dashboard/SignInThrottle.h"
#include "http/ClientAddress.h"

#include <gtest/gtest.h>

#include <set>

using namespace OrbelCollector;
using namespace std::chrono_literals;

namespace {

/** A steady clock that moves only when the test moves it. */
struct TestClock
{
    // Starting 1000 hours past the epoch keeps a default-constructed time_point far in the past
    // instead of equal to the present.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1000h;
    std::function<std::chrono::steady_clock::time_point()> function()
    {
        // The function reads now through this, so the clock must stay in place and outlive
        // whatever holds the function. The tests declare it first, so it is destroyed last.
        return [this] { return now; };
    }
};

TEST(SessionTable, EachSessionIsFreshAndEndsWhenClosedOrExpired)
{
    TestClock clock;
    SessionTable sessions(clock.function());
    const std::string first = sessions.open();
    const std::string second = sessions.open();
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size(), 64u);
    EXPECT_TRUE(sessions.isOpen(first));
    EXPECT_TRUE(sessions.isOpen(second));
    EXPECT_FALSE(sessions.isOpen(""));
    // One character more than an open name is refused: a matching beginning is not enough.
    EXPECT_FALSE(sessions.isOpen(first + "0"));

    sessions.close(first);
    EXPECT_FALSE(sessions.isOpen(first));
    EXPECT_TRUE(sessions.isOpen(second));

    // The clock has not moved since both sessions were opened. One second before kLifetime the
    // session is open, at exactly kLifetime it is over, and the successful isOpen in between has
    // not prolonged it.
    clock.now += SessionTable::kLifetime - 1s;
    EXPECT_TRUE(sessions.isOpen(second));
    clock.now += 1s;
    EXPECT_FALSE(sessions.isOpen(second));
    EXPECT_EQ(sessions.size(), 0u);
}

TEST(SessionTable, AFullTableLetsItsOldestSessionGo)
{
    TestClock clock;
    SessionTable sessions(clock.function(), 3);
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i) {
        names.push_back(sessions.open());
        // A second between openings makes their ages distinct. With room for three, the fourth
        // opening drops names[0] and the fifth drops names[1].
        clock.now += 1s;
    }
    EXPECT_EQ(sessions.size(), 3u);
    EXPECT_FALSE(sessions.isOpen(names[0]));
    EXPECT_FALSE(sessions.isOpen(names[1]));
    for (int i = 2; i < 5; ++i)
        EXPECT_TRUE(sessions.isOpen(names[i])) << i;
}

TEST(SignInThrottle, WrongTokensPastTheFreeOnesWaitTwiceAsLongEachTime)
{
    TestClock clock;
    SignInThrottle throttle(clock.function());
    const std::string address = "198.51.100.7";
    // failures in a row -> the wait the last one imposes
    const int expectedWaits[] = {0, 0, 0, 0, 5, 10, 20, 40, 80, 160, 300, 300};
    // Four failures cost nothing, the fifth costs 5 seconds and each later one doubles that: the
    // tenth costs 160, and the eleventh would cost 320 but stops at 300. The waits add up to 915
    // seconds, and serving them does not reset the count.
    for (size_t i = 0; i < std::size(expectedWaits); ++i) {
        ASSERT_EQ(throttle.secondsToWait(address), 0) << i;
        const SignInThrottle::Failure failure = throttle.failed(address);
        EXPECT_EQ(failure.inARow, static_cast<int>(i) + 1);
        EXPECT_EQ(failure.waitSeconds, expectedWaits[i]) << i;
        EXPECT_EQ(throttle.secondsToWait(address), expectedWaits[i]) << i;
        EXPECT_EQ(throttle.secondsToWait("198.51.100.8"), 0) << "another address waits too";
        // Stopping half a second short shows that the remainder is rounded up to 1, never down to
        // "no wait". Where the wait is 0 the clock goes back half a second and line by line
        // returns to where it was.
        clock.now += std::chrono::seconds(expectedWaits[i]) - 500ms;
        if (expectedWaits[i] > 0) {
            EXPECT_EQ(throttle.secondsToWait(address), 1) << i;
        }
        clock.now += 500ms;
    }
    throttle.succeeded(address);
    EXPECT_EQ(throttle.failed(address).waitSeconds, 0) << "a right token starts the count again";
}

TEST(SignInThrottle, AnHourWithoutAWrongTokenForgetsTheCount)
{
    TestClock clock;
    SignInThrottle throttle(clock.function());
    for (int i = 0; i < SignInThrottle::kFreeFailures; ++i)
        throttle.failed("192.0.2.1");
    // Exactly kForgetAfter is enough. Without it this failure would be one past the free ones.
    clock.now += SignInThrottle::kForgetAfter;
    EXPECT_EQ(throttle.failed("192.0.2.1").inARow, 1);
}

TEST(SignInThrottle, ItsTableHoldsABoundedNumberOfAddresses)
{
    TestClock clock;
    SignInThrottle throttle(clock.function(), 100);
    for (int i = 0; i < 10000; ++i)
        throttle.failed("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    EXPECT_EQ(throttle.size(), 100u);
    // The most recent ones are kept: the address that goes on guessing stays counted.
    for (int i = 0; i < 4; ++i)
        throttle.failed("10.0.39.15");
    // The address kept its one failure from the loop, so four more make five, the first count with
    // a wait. Had it been dropped, four alone would give 0.
    EXPECT_GT(throttle.secondsToWait("10.0.39.15"), 0);
}

TEST(TokenStrength, ATokenNeedsAbout128Bits)
{
    // The limits fit bits per character times length: 39 digits give about 129.6 and 38 about
    // 126.2, 32 hex digits give 128 and 31 give 124, 22 base64url characters give 132 and 21 give
    // 126. Hex in mixed case still counts 4 bits a character. Repetition is not weighed: 39 sevens
    // pass.
    const struct
    {
        std::string token;
        bool strong;
    } cases[] = {
        {std::string(38, '7'), false},
        {std::string(39, '7'), true},
        {std::string(31, 'f'), false},
        {std::string(32, 'f'), true},
        {"0123456789abcdefABCDEF012345678", false},
        {"Zm9vYmFyYmF6cXV1eA-_12", true},
        {"Zm9vYmFyYmF6cXV1eA-_1", false},
        {"x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tokenIsStrong(c.token), c.strong) << c.token;
}

HttpRequest forwarded(const std::string& peer, std::vector<std::string> forwardedFor,
                      const std::string& proto = std::string())
{
    HttpRequest request;
    request.peerAddress = peer;
    // Each string becomes a header field of its own and may itself hold several hops separated by
    // commas.
    for (std::string& hops : forwardedFor)
        request.headers.add("X-Forwarded-For", std::move(hops));
    if (!proto.empty())
        request.headers.add("X-Forwarded-Proto", proto);
    return request;
}

TEST(TrustedProxies, OnlyATrustedPeerSaysWhereARequestCameFrom)
{
    TrustedProxies proxies;
    std::string error;
    ASSERT_TRUE(TrustedProxies::parse("127.0.0.1, 10.0.0.2,::1", &proxies, &error)) << error;
    const struct
    {
        const char* what;
        HttpRequest request;
        const char* client;
    } cases[] = {
        {"an untrusted peer", forwarded("192.0.2.9", {"198.51.100.7"}), "192.0.2.9"},
        {"no header", forwarded("127.0.0.1", {}), "127.0.0.1"},
        {"one hop", forwarded("127.0.0.1", {"198.51.100.7"}), "198.51.100.7"},
        {"a forged front", forwarded("127.0.0.1", {"203.0.113.1, 198.51.100.7"}), "198.51.100.7"},
        {"two trusted proxies", forwarded("127.0.0.1", {"198.51.100.7, 10.0.0.2"}), "198.51.100.7"},
        {"two fields", forwarded("127.0.0.1", {"203.0.113.1", "198.51.100.7"}), "198.51.100.7"},
        {"garbage", forwarded("127.0.0.1", {"198.51.100.7, <script>"}), "127.0.0.1"},
        {"a v4-mapped peer", forwarded("::ffff:127.0.0.1", {"2001:db8::1"}), "2001:db8::1"},
        {"an IPv6 proxy", forwarded("::1", {"198.51.100.7"}), "198.51.100.7"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxies.clientAddress(c.request), c.client) << c.what;

    EXPECT_TRUE(proxies.cameOverTls(forwarded("127.0.0.1", {}, "https")));
    EXPECT_TRUE(proxies.cameOverTls(forwarded("127.0.0.1", {}, "HTTPS")));
    EXPECT_FALSE(proxies.cameOverTls(forwarded("127.0.0.1", {}, "http")));
    EXPECT_FALSE(proxies.cameOverTls(forwarded("127.0.0.1", {})));
    EXPECT_FALSE(proxies.cameOverTls(forwarded("192.0.2.9", {}, "https")));
    // A connection that is itself TLS counts without any header, even from a peer that is not a
    // proxy.
    HttpRequest direct = forwarded("192.0.2.9", {});
    direct.tls = true;
    EXPECT_TRUE(proxies.cameOverTls(direct));

    TrustedProxies refused;
    // One entry that is not an address fails the whole list, and the error quotes that entry.
    EXPECT_FALSE(TrustedProxies::parse("127.0.0.1,proxy.example", &refused, &error));
    EXPECT_EQ(error, "not an IP address: \"proxy.example\"");
}

TEST(ClientAddress, AnIPv6HostIsCountedByItsNetwork)
{
    EXPECT_EQ(addressBlock("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
    EXPECT_EQ(addressBlock("2001:db8:1:2::9"), "2001:db8:1:2::/64");
    EXPECT_EQ(addressBlock("198.51.100.7"), "198.51.100.7");

    TestClock clock;
    SignInThrottle throttle(clock.function());
    // Different hosts of one /64 use up the free failures together, so the next host from that
    // network waits 5 seconds, while 2001:db8:1:3::1 lies in another /64 and does not wait.
    for (int i = 1; i <= SignInThrottle::kFreeFailures; ++i)
        throttle.failed("2001:db8:1:2::" + std::to_string(i));
    EXPECT_EQ(throttle.failed("2001:db8:1:2:ffff::1").waitSeconds, 5);
    EXPECT_EQ(throttle.secondsToWait("2001:db8:1:3::1"), 0);
}

} // namespace
