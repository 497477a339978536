#ifndef ORBELREPORT_TESTS_RAWSOCKETSERVER_H
#define ORBELREPORT_TESTS_RAWSOCKETSERVER_H

#include <QtCore/QString>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

/**
 * A TCP server on 127.0.0.1 that misbehaves on purpose: it accepts connections and then
 * either never answers, or starts a 200 answer and closes the connection in the middle of it.
 */
class RawSocketServer
{
public:
    enum class Behaviour { NeverAnswer, CloseMidAnswer };

    explicit RawSocketServer(Behaviour behaviour);
    ~RawSocketServer();

    QString url() const;

private:
    void serve();

    const Behaviour m_behaviour;
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::vector<int> m_openFds;
    std::thread m_thread;
};

#endif
