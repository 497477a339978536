#include "support/RawSocketServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

RawSocketServer::RawSocketServer(Behaviour behaviour) : m_behaviour(behaviour)
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listenFd, 1024) != 0
        || ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on a loopback port");
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

RawSocketServer::~RawSocketServer()
{
    m_stopping = true;
    m_thread.join();
    ::close(m_listenFd);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const int fd : m_openFds)
        ::close(fd);
}

QString RawSocketServer::url() const
{
    return QStringLiteral("http://127.0.0.1:%1/report").arg(m_port);
}

void RawSocketServer::serve()
{
    while (!m_stopping) {
        pollfd ready{m_listenFd, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0)
            continue;
        const int fd = ::accept(m_listenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        if (m_behaviour == Behaviour::NeverAnswer) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_openFds.push_back(fd);
            continue;
        }
        char request[4096];
        (void)::recv(fd, request, sizeof request, 0);
        const char partial[] = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly part of it";
        (void)::send(fd, partial, std::strlen(partial), MSG_NOSIGNAL);
        ::close(fd);
    }
}
