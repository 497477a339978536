#ifndef ORBELREPORT_TESTS_HTTPTESTCLIENT_H
#define ORBELREPORT_TESTS_HTTPTESTCLIENT_H

#include <QtCore/QTemporaryDir>

#include <chrono>
#include <string>
#include <vector>

/**
 * A plain TCP client of 127.0.0.1 that sends exactly the bytes a test gives it; from another
 * loopback address (127.0.0.2, say) when @p from is given, as a second client machine would.
 */
class RawHttpClient
{
public:
    explicit RawHttpClient(int port, const char* from = nullptr);
    ~RawHttpClient();
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    bool connected() const { return m_fd >= 0; }
    bool send(const std::string& bytes);

    struct Response
    {
        int status = 0; // 0: none came whole
        std::string head;
        std::string body;
    };
    /** The next whole response (framed by Content-Length), waiting at most @p timeout. */
    Response readResponse(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    /** Everything until the server closes, waiting at most @p timeout; "closed" tells. */
    std::string readUntilClosed(std::chrono::milliseconds timeout, bool* closed);
    /** True when the server closes the connection within @p timeout (what it sends is read). */
    bool closesWithin(std::chrono::milliseconds timeout);

private:
    // Reads what is there within the time left; false on close or time out.
    bool fill(std::chrono::steady_clock::time_point deadline, bool* closed);

    int m_fd = -1;
    std::string m_pending;
};

/** A request a server must refuse, and the status line it must answer before it closes. */
struct HostileCase
{
    const char* name;
    std::string request;
    const char* statusLine;
};

/**
 * Framing and limits a server must refuse (for a body limit of 1000 bytes and the default head
 * limits), each followed by bytes a proxy in front might read as a request of their own.
 */
std::vector<HostileCase> hostileFramingCases();

/** A self-signed certificate and its key made by openssl, made again for each common name. */
class TlsFiles
{
public:
    bool make(const std::string& commonName);
    std::string cert() const { return m_dir.path().toStdString() + "/cert.pem"; }
    std::string key() const { return m_dir.path().toStdString() + "/key.pem"; }

private:
    QTemporaryDir m_dir;
};

/** One request over TLS, unverified: the server certificate's common name and the answer. */
struct TlsExchange
{
    bool ok = false;
    std::string commonName;
    std::string answer;
};
TlsExchange tlsRequest(int port, const std::string& request);

#endif
