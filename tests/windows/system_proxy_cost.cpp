// What the system proxy lookup costs a transfer, under Wine or on Windows, as ratios to a
// floor measured in the same run: a loopback transfer with no system proxy set (which still
// reads the user's settings). Not a test; run by hand:
//   system_proxy_cost.exe [rounds]
// Built on Windows only; elsewhere it is compiled empty.
#if defined(_WIN32)

#include "delivery/CurlGlobal.h"
#include "delivery/CurlHandle.h"
#include "delivery/SystemProxy.h"
#include "delivery/Transport.h"

#include "support/ForwardProxy.h"
#include "support/LoopbackServer.h"
#include "support/SystemProxySetting.h"

#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The median of @p rounds runs of @p work, in milliseconds.
double medianMs(int rounds, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const Clock::time_point start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void lookUp(const QByteArray& url)
{
    OrbelDelivery::CurlHandle handle;
    OrbelDelivery::useSystemProxy(handle.get(), url);
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    OrbelDelivery::ensureCurlGlobalInit();
    LoopbackServer server;
    ForwardProxy proxy(server.port());
    const QByteArray url = "http://orbel-upstream.invalid/report";

    OrbelDelivery::TransferRequest request;
    request.url = server.url();
    request.body = "k=v";
    const double floor
        = medianMs(rounds, [&] { (void)OrbelDelivery::postReport(request).delivered(); });
    const double settings = medianMs(rounds, [] {
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
        if (WinHttpGetIEProxyConfigForCurrentUser(&config)) {
            for (LPWSTR text : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass})
                if (text)
                    GlobalFree(text);
        }
    });
    std::printf("%-44s %10s %10s\n", "per transfer", "ms", "x floor");
    const auto row = [floor](const char* what, double ms) {
        std::printf("%-44s %10.3f %10.3f\n", what, ms, ms / floor);
    };
    row("floor: loopback transfer, no system proxy", floor);
    row("reading the user's settings", settings);
    row("no system proxy: settings read, handle made", medianMs(rounds, [&] { lookUp(url); }));

    {
        const SystemProxySetting pac(SystemProxySetting::Direct | SystemProxySetting::PacScript, "",
                                     "", "http://" + proxy.address() + "/proxy.pac");
        row("PAC URL, answer asked for", medianMs(rounds, [&] {
                OrbelDelivery::forgetSystemProxyAnswers();
                lookUp(url);
            }));
        row("PAC URL, answer kept", medianMs(rounds, [&] { lookUp(url); }));
    }
    {
        // No WPAD server answers here: auto-detection fails, as on most home networks.
        const SystemProxySetting detect(SystemProxySetting::Direct | SystemProxySetting::AutoDetect,
                                        "", "", "");
        const int detectRounds = std::min(rounds, 3);
        row("auto-detection failing, asked for", medianMs(detectRounds, [&] {
                OrbelDelivery::forgetSystemProxyAnswers();
                lookUp(url);
            }));
        row("auto-detection failing, failure kept", medianMs(rounds, [&] { lookUp(url); }));
    }
    return 0;
}

#endif // _WIN32
