#ifndef ORBELREPORT_TESTS_NGINXPROXY_H
#define ORBELREPORT_TESTS_NGINXPROXY_H

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <string>

/**
 * A real nginx in front of a server on 127.0.0.1, as docs/operating.md sets one up: plain HTTP
 * and HTTPS (with the given certificate) on ports of its own, proxying every path with
 * X-Forwarded-For and X-Forwarded-Proto. Stopped when this goes away.
 */
class NginxProxy
{
public:
    NginxProxy(int upstreamPort, const std::string& certificate, const std::string& key);
    ~NginxProxy();
    NginxProxy(const NginxProxy&) = delete;
    NginxProxy& operator=(const NginxProxy&) = delete;

    /** True once both ports accept connections; @p problem says why not. */
    bool started(std::string* problem) const;
    int plainPort() const { return m_plainPort; }
    int tlsPort() const { return m_tlsPort; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_plainPort = 0;
    int m_tlsPort = 0;
    bool m_started = false;
    std::string m_problem;
};

#endif
