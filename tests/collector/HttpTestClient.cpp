#include "collector/HttpTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

RawHttpClient::RawHttpClient(int port)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

RawHttpClient::~RawHttpClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RawHttpClient::send(const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t wrote = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0)
            return false;
        sent += static_cast<size_t>(wrote);
    }
    return true;
}

bool RawHttpClient::fill(std::chrono::steady_clock::time_point deadline, bool* closed)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    pollfd ready{m_fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
        return false;
    char buffer[65536];
    const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
        *closed = true;
        return false;
    }
    m_pending.append(buffer, static_cast<size_t>(got));
    return true;
}

RawHttpClient::Response RawHttpClient::readResponse(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool closed = false;
    Response response;
    for (;;) {
        const size_t end = m_pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::string head = m_pending.substr(0, end + 4);
            size_t length = 0;
            const size_t field = head.find("Content-Length: ");
            if (field != std::string::npos)
                length = std::strtoul(head.c_str() + field + 16, nullptr, 10);
            if (m_pending.size() >= end + 4 + length) {
                response.status = std::atoi(head.c_str() + 9);
                response.head = head;
                response.body = m_pending.substr(end + 4, length);
                m_pending.erase(0, end + 4 + length);
                return response;
            }
        }
        if (!fill(deadline, &closed))
            return response;
    }
}

std::string RawHttpClient::readUntilClosed(std::chrono::milliseconds timeout, bool* closed)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    *closed = false;
    while (fill(deadline, closed)) {}
    std::string all;
    all.swap(m_pending);
    return all;
}

bool RawHttpClient::closesWithin(std::chrono::milliseconds timeout)
{
    bool closed = false;
    readUntilClosed(timeout, &closed);
    return closed;
}
