/*
 * Plays an HTTP server that misbehaves in one chosen way, written on bare sockets so that it can
 * break the protocol. A single thread runs serve(), which deals with each accepted connection as
 * m_behaviour says before it takes the next. What it gathers, m_requests and m_openFds, is shared
 * with the test's threads under m_mutex. Setting m_stopping ends its polling loops, which look at
 * the flag between waits of 20 ms.
 */
#include "support/RawSocketServer.h"

#include "support/Sockets.h"

#include <cstring>
#include <stdexcept>

RawSocketServer::RawSocketServer(Behaviour behaviour)
    : m_behaviour(behaviour)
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
    // Started last, when the socket already listens and m_port is set, so serve() finds both
    // ready.
    m_thread = std::thread([this] { serve(); });
}

RawSocketServer::~RawSocketServer()
{
    // Set before the join, which waits for serve() to see it. The listening socket is closed only
    // afterwards, because serve() polls it until then.
    m_stopping = true;
    m_thread.join();
    closeSocket(m_listenFd);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const SocketHandle fd : m_openFds)
        closeSocket(fd);
}

QString RawSocketServer::url() const
{
    return QStringLiteral("http://127.0.0.1:%1/report").arg(m_port);
}

void RawSocketServer::serve()
{
    while (!m_stopping) {
        pollfd ready{m_listenFd, POLLIN, 0};
        if (pollSockets(&ready, 1, 20) <= 0)
            continue;
        const SocketHandle fd = ::accept(m_listenFd, nullptr, nullptr);
        if (fd == kNoSocket)
            continue;
        if (m_behaviour == Behaviour::NeverAnswer) {
            // Held open and unread, so the client gets neither an answer nor a close until the
            // destructor runs.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_openFds.push_back(fd);
            continue;
        }
        if (m_behaviour == Behaviour::DropSecondRequest) {
            answerFirstDropSecond(fd);
            continue;
        }
        if (m_behaviour == Behaviour::ProxyRefusesCredentials) {
            refuseCredentials(fd);
            continue;
        }
        char request[4096];
        (void)::recv(fd, request, sizeof request, 0);
        // Promises 1000 bytes but sends 15 before the close, so the client sees the body end 985
        // bytes short.
        const char partial[] = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly part of it";
        (void)::send(fd, partial, std::strlen(partial), kSendNoSignal);
        closeSocket(fd);
    }
}

std::vector<std::string> RawSocketServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

size_t RawSocketServer::heldConnections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_openFds.size();
}

namespace {

// Reads one request with a Content-Length body into @p request; false when the peer closed
// the connection or the server stops first.
bool readRequest(SocketHandle fd, std::string* buffered, std::string* request,
                 const std::atomic<bool>& stopping)
{
    for (;;) {
        const size_t headEnd = buffered->find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            size_t bodyLength = 0;
            const size_t field = buffered->find("Content-Length: ");
            // A match beyond headEnd lies in the body and does not count; without the header the
            // body is taken as empty.
            if (field != std::string::npos && field < headEnd)
                bodyLength = std::stoul(buffered->substr(field + 16));
            // The 4 is the blank line's own length: found at 60 with a body of 5 bytes, it gives
            // 69.
            const size_t total = headEnd + 4 + bodyLength;
            if (buffered->size() >= total) {
                *request = buffered->substr(0, total);
                // Bytes beyond this request stay buffered for the next call.
                buffered->erase(0, total);
                return true;
            }
        }
        pollfd ready{fd, POLLIN, 0};
        // Checked only when the buffer holds no complete request, so one already buffered is still
        // returned while stopping.
        if (stopping)
            return false;
        if (pollSockets(&ready, 1, 20) <= 0)
            continue;
        char chunk[4096];
        const auto got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false;
        buffered->append(chunk, static_cast<size_t>(got));
    }
}

} // namespace

void RawSocketServer::answerFirstDropSecond(SocketHandle fd)
{
    std::string buffered;
    for (int number = 1; number <= 2; ++number) {
        std::string request;
        if (!readRequest(fd, &buffered, &request, m_stopping))
            break;
        {
            // Recorded before the answer or the close, so that a client that has seen either finds
            // its request in requests().
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(request);
        }
        if (number == 1) {
            // Without "Connection: close" an HTTP/1.1 client may reuse the connection, and its
            // second request then meets a close instead of an answer.
            const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            (void)::send(fd, answer, std::strlen(answer), kSendNoSignal);
        }
    }
    closeSocket(fd);
}

void RawSocketServer::refuseCredentials(SocketHandle fd)
{
    std::string buffered;
    std::string request;
    if (readRequest(fd, &buffered, &request, m_stopping)) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(request);
        }
        // One 407 ends the connection, so a retry with credentials has to come on a new one, where
        // it is recorded and refused as well.
        const char answer[] = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                              "Proxy-Authenticate: Basic realm=\"corp\"\r\n"
                              "Content-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(fd, answer, std::strlen(answer), kSendNoSignal);
    }
    closeSocket(fd);
}
