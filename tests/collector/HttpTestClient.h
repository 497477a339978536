#ifndef ORBELREPORT_TESTS_HTTPTESTCLIENT_H
#define ORBELREPORT_TESTS_HTTPTESTCLIENT_H

#include <chrono>
#include <string>

/** A plain TCP client on 127.0.0.1 that sends exactly the bytes a test gives it. */
class RawHttpClient
{
public:
    explicit RawHttpClient(int port);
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

#endif
