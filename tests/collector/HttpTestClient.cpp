#include "collector/HttpTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>

RawHttpClient::RawHttpClient(int port, const char* from)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (inet_pton(AF_INET, from, &source.sin_addr) != 1
            || ::bind(m_fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
    }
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
        // The kernel may take only part of the bytes, so the loop goes on from what was sent.
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test process.
        const ssize_t wrote = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0)
            return false;
        sent += static_cast<size_t>(wrote);
    }
    return true;
}

// Makes one wait and one read, and returns true only when bytes were added. A time out leaves
// "closed" as it was, so callers set it to false first.
bool RawHttpClient::fill(std::chrono::steady_clock::time_point deadline, bool* closed)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // This check must come before poll, which takes a negative timeout as no limit at all.
    if (left.count() <= 0)
        return false;
    pollfd ready{m_fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
        return false;
    char buffer[65536];
    const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative value an error such as a reset; both count as
    // closed.
    if (got <= 0) {
        *closed = true;
        return false;
    }
    m_pending.append(buffer, static_cast<size_t>(got));
    return true;
}

RawHttpClient::Response RawHttpClient::readResponse(std::chrono::milliseconds timeout)
{
    // The deadline is fixed once, so a server that sends a byte now and then cannot stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool closed = false;
    Response response;
    for (;;) {
        // The buffer is searched before the socket is read, so a response that came along with an
        // earlier one is returned at once.
        const size_t end = m_pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::string head = m_pending.substr(0, end + 4);
            size_t length = 0;
            const size_t field = head.find("Content-Length: ");
            // The field name with its colon and space is 16 characters long. The match is
            // case-sensitive, and without the field the body counts as empty.
            if (field != std::string::npos)
                length = std::strtoul(head.c_str() + field + 16, nullptr, 10);
            // With the blank line found at offset 60 and a length of 5, the response is whole once
            // 60 + 4 + 5 = 69 bytes are there.
            if (m_pending.size() >= end + 4 + length) {
                // The status digits start after the nine characters of "HTTP/1.1 ".
                response.status = std::atoi(head.c_str() + 9);
                response.head = head;
                response.body = m_pending.substr(end + 4, length);
                m_pending.erase(0, end + 4 + length);
                return response;
            }
        }
        // On a close or time out the status stays 0, and the incomplete bytes remain in m_pending.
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
    // The swap empties m_pending, so bytes are handed out once; those left over from earlier reads
    // come first.
    all.swap(m_pending);
    return all;
}

bool RawHttpClient::closesWithin(std::chrono::milliseconds timeout)
{
    bool closed = false;
    readUntilClosed(timeout, &closed);
    return closed;
}

namespace {

std::string manyFields(int count)
{
    std::string fields;
    for (int i = 0; i < count; ++i)
        fields += "X-Field-" + std::to_string(i) + ": v\r\n";
    return fields;
}

} // namespace

std::vector<HostileCase> hostileFramingCases()
{
    const std::string smuggled = "GET /fast?n=smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    return {
        {"too many fields", "GET /fast HTTP/1.1\r\nHost: x\r\n" + manyFields(101) + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"head too large",
         "GET /fast HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"two lengths",
         "POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: "
             + std::to_string(5 + smuggled.size()) + "\r\n\r\nhello" + smuggled,
         "HTTP/1.1 400 Bad Request\r\n"},
        {"length list that differs",
         "POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 7\r\n\r\nhello" + smuggled,
         "HTTP/1.1 400 Bad Request\r\n"},
        {"length and chunked",
         "POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n"
             + smuggled,
         "HTTP/1.1 400 Bad Request\r\n"},
        {"chunked and length",
         "POST /report HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: "
         "5\r\n\r\n0\r\n\r\n"
             + smuggled,
         "HTTP/1.1 400 Bad Request\r\n"},
        {"coding other than chunked",
         "POST /report HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nhello" + smuggled,
         "HTTP/1.1 400 Bad Request\r\n"},
        {"a coding before chunked",
         "POST /report HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n"
             + smuggled,
         "HTTP/1.1 400 Bad Request\r\n"},
        {"a coding and chunked in two fields",
         "POST /report HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
             + smuggled,
         "HTTP/1.1 400 Bad Request\r\n"},
        {"chunked twice",
         "POST /report HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
         "0\r\n\r\n"
             + smuggled,
         "HTTP/1.1 400 Bad Request\r\n"},
        {"chunk line without an end",
         "POST /report HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;"
             + std::string(200000, 'x'),
         "HTTP/1.1 400 Bad Request\r\n"},
        {"no host", "GET /fast HTTP/1.1\r\n\r\n" + smuggled, "HTTP/1.1 400 Bad Request\r\n"},
        {"post without a length", "POST /report HTTP/1.1\r\nHost: x\r\n\r\nhello" + smuggled,
         "HTTP/1.1 411 Length Required\r\n"},
        {"declared length past the limit",
         "POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n"
             + std::string(1001, 'a'),
         "HTTP/1.1 413 Content Too Large\r\n"},
        {"chunked body past the limit",
         "POST /report HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3e8\r\n"
             + std::string(1000, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n" + smuggled,
         "HTTP/1.1 413 Content Too Large\r\n"},
        {"expectation past the limit",
         "POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\nExpect: "
         "100-continue\r\n\r\n",
         "HTTP/1.1 413 Content Too Large\r\n"},
        {"unknown expectation",
         "POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: teapot\r\n\r\n",
         "HTTP/1.1 417 Expectation Failed\r\n"},
        {"not a request line", "HELLO\r\n\r\n" + smuggled, "HTTP/1.1 400 Bad Request\r\n"},
    };
}

// The key is written without a passphrase, so it can be loaded without a prompt. A repeated call
// overwrites both files at the same paths. The command's output is dropped, so a failure shows
// only in the result.
bool TlsFiles::make(const std::string& commonName)
{
    const std::string command
        = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + commonName + " -keyout "
          + key() + " -out " + cert() + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Reading goes on until the connection ends and has no time limit, so the request should make the
// server close. "ok" tells that the handshake succeeded, not that the answer is complete.
TlsExchange tlsRequest(int port, const std::string& request)
{
    TlsExchange exchange;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    // Each step runs only if the one before succeeded. A client context does not verify
    // certificates by default, so the handshake accepts a self-signed one.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
        // This call hands over a reference of its own, hence the X509_free below.
        if (X509* peer = SSL_get1_peer_certificate(ssl)) {
            char name[256] = {};
            X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name,
                                      sizeof name);
            exchange.commonName = name;
            X509_free(peer);
        }
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        char buffer[4096];
        int got = 0;
        while ((got = SSL_read(ssl, buffer, sizeof buffer)) > 0)
            exchange.answer.append(buffer, static_cast<size_t>(got));
        exchange.ok = true;
    }
    // OpenSSL keeps errors in a queue per thread; entries left here could be taken for errors of a
    // later call.
    ERR_clear_error();
    // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close
    // it.
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(fd);
    return exchange;
}
