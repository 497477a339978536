#ifndef ORBELREPORT_TESTS_FORWARDPROXY_H
#define ORBELREPORT_TESTS_FORWARDPROXY_H

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/**
 * A forward HTTP proxy on 127.0.0.1 with an ephemeral port, as a corporate network has one.
 * Every request it receives names its target in absolute form ("http://host/path"); it sends
 * the request on to the server on 127.0.0.1:@p upstreamPort whatever the host, so a target that
 * only the proxy can reach (a ".invalid" name) shows that the client went through it. It also
 * serves a PAC script naming itself at /proxy.pac, answering 404 for any other script, after
 * @p scriptDelayMs.
 */
class ForwardProxy
{
public:
    explicit ForwardProxy(int upstreamPort, int scriptDelayMs = 0);
    ~ForwardProxy();
    ForwardProxy(const ForwardProxy&) = delete;
    ForwardProxy& operator=(const ForwardProxy&) = delete;

    int port() const { return m_port; }
    /** "127.0.0.1:port", as proxy settings name it. */
    std::string address() const;
    /** The request targets it forwarded, in order. */
    std::vector<std::string> targets() const;
    /** How often a PAC script, served or not, was asked for. */
    int scriptFetches() const;

private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = -1;
    int m_upstreamPort;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_targets;
    int m_scriptFetches = 0;
};

#endif
