#ifndef ORBELREPORT_TESTS_RAWSOCKETSERVER_H
#define ORBELREPORT_TESTS_RAWSOCKETSERVER_H

#include "support/Sockets.h"

#include <QtCore/QString>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/**
 * A TCP server on 127.0.0.1 that misbehaves on purpose: it accepts connections and then
 * either never answers, or starts a 200 answer and closes the connection in the middle of it,
 * or answers the first request on a connection with an empty 200 and closes the connection
 * once it has read the second (whose client cannot tell whether it was taken), or, as a proxy
 * that wants other credentials, answers every request (a CONNECT, say) with a 407.
 */
class RawSocketServer
{
public:
    enum class Behaviour {
        NeverAnswer,
        CloseMidAnswer,
        DropSecondRequest,
        ProxyRefusesCredentials
    };

    explicit RawSocketServer(Behaviour behaviour);
    ~RawSocketServer();

    QString url() const;

    /** Every request read whole so far, head and body, in order. */
    std::vector<std::string> requests() const;

    /** The connections a NeverAnswer server has taken and holds open. */
    size_t heldConnections() const;

private:
    void serve();
    void answerFirstDropSecond(SocketHandle fd);
    void refuseCredentials(SocketHandle fd);

    const Behaviour m_behaviour;
    SocketHandle m_listenFd = kNoSocket;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    std::vector<SocketHandle> m_openFds;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

#endif
