#include "http/Listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

namespace OrbelCollector {
namespace {

// Reading, decoding and answering reports runs on the loop threads, one io_context each; past
// this many the writer, not the loops, sets the pace, and each more is only memory and threads.
constexpr unsigned kMaxLoopThreads = 8;

// The cores this process may run on, which a container or taskset may make fewer than the
// machine's.
unsigned usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1U, std::thread::hardware_concurrency());
}

} // namespace

int loopThreadCount(unsigned usableCores, int otherThreads)
{
    const int byCores = static_cast<int>(std::min(kMaxLoopThreads, std::max(1U, usableCores)));
    return std::max(1, std::min(byCores, kCollectorThreadBudget - otherThreads));
}

HttpServerOptions listenerOptions(const ServeOptions& options, size_t bufferedBodyCap,
                                  int threadsBesideServer)
{
    HttpServerOptions server;
    server.host = options.host;
    server.port = options.port;
    server.tlsCertificateFile = options.tlsCert;
    server.tlsKeyFile = options.tlsKey;
    server.loopThreads = loopThreadCount(usableCores(), threadsBesideServer + options.workers);
    server.workerThreads = options.workers;
    server.maxBodyBytes = options.maxBodyBytes;
    server.hardBodyBytes = std::max(kHardBodyCapBytes, options.maxBodyBytes);
    server.maxBufferedBodyBytes = bufferedBodyCap;
    server.maxAddressBodyBytes = options.addressBodyMemoryBytes;
    return server;
}

bool isLoopbackHost(const std::string& host)
{
    if (host == "localhost")
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;
}

} // namespace OrbelCollector
