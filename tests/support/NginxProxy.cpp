/*
 * Starts one nginx process from a generated configuration and keeps it for the object's lifetime.
 * The constructor draws two ports, writes nginx.conf into a temporary folder, launches nginx and
 * blocks until both ports accept a connection or it gives up. It reports failure without an
 * exception, through the m_problem and m_started that started() hands out. The destructor ends the
 * process before the temporary folder goes away.
 */
#include "support/NginxProxy.h"

#include <QtCore/QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

const char* const kNginx = "/usr/sbin/nginx";

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// nginx cannot listen on port 0 and tell which it got, so a port the kernel just handed out
// and took back stands in; another process taking it in between fails the start, visibly.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    int port = 0;
    // Binding port 0 makes the kernel pick a free port, which getsockname reads back; if either
    // call fails the result is 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Tests only that a TCP connection is taken up; on the TLS port no handshake takes place.
bool accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    const bool connected
        = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

} // namespace

NginxProxy::NginxProxy(int upstreamPort, const std::string& certificate, const std::string& key)
    : m_plainPort(freePort())
    , m_tlsPort(freePort())
{
    const std::string dir = m_dir.path().toStdString();
    const std::string config
        = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir
          + "/nginx.pid;\nerror_log " + dir + "/error.log;\nevents { worker_connections 64; }\n"
          + "http {\n    access_log off;\n    client_body_temp_path " + dir + "/body;\n"
          + "    proxy_temp_path " + dir + "/proxy;\n    fastcgi_temp_path " + dir + "/fastcgi;\n"
          + "    uwsgi_temp_path " + dir + "/uwsgi;\n    scgi_temp_path " + dir + "/scgi;\n"
          + "    server {\n        listen 127.0.0.1:" + std::to_string(m_plainPort) + ";\n"
          + "        listen 127.0.0.1:" + std::to_string(m_tlsPort) + " ssl;\n"
          + "        ssl_certificate " + certificate + ";\n        ssl_certificate_key " + key
          + ";\n        location / {\n            proxy_pass http://127.0.0.1:"
          + std::to_string(upstreamPort) + ";\n"
          + "            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
          + "            proxy_set_header X-Forwarded-Proto $scheme;\n        }\n    }\n}\n";
    QFile file(m_dir.filePath(QStringLiteral("nginx.conf")));
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::fromStdString(config)) < 0) {
        m_problem = "cannot write nginx.conf";
        return;
    }
    // Flushes the buffered configuration to disk before nginx reads it.
    file.close();
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // The -e option sends errors raised before the configuration is read to the same error.log.
    m_process.start(QString::fromLatin1(kNginx),
                    {QStringLiteral("-p"), m_dir.path(), QStringLiteral("-c"), file.fileName(),
                     QStringLiteral("-e"), m_dir.filePath(QStringLiteral("error.log"))});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (m_process.state() == QProcess::NotRunning)
            break;
        if (accepts(m_plainPort) && accepts(m_tlsPort)) {
            m_started = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Gives QProcess a chance to collect nginx's output, as no event loop runs here.
    m_process.waitForFinished(100);
    QFile errors(m_dir.filePath(QStringLiteral("error.log")));
    m_problem = "nginx did not start: " + m_process.readAll().toStdString()
                + (errors.open(QIODevice::ReadOnly) ? errors.readAll().toStdString() : "");
}

NginxProxy::~NginxProxy()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished();
    }
}

bool NginxProxy::started(std::string* problem) const
{
    *problem = m_problem;
    return m_started;
}
