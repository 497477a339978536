#ifndef ORBELREPORT_TESTS_SOCKETS_H
#define ORBELREPORT_TESTS_SOCKETS_H

// The few socket calls the raw test servers make, on POSIX and on Winsock (whose start-up
// cpp-httplib's header already does in every test program).

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

using SocketHandle = SOCKET;
constexpr SocketHandle kNoSocket = INVALID_SOCKET;
// Winsock raises no SIGPIPE.
constexpr int kSendNoSignal = 0;

inline void closeSocket(SocketHandle socket)
{
    ::closesocket(socket);
}

inline int pollSockets(pollfd* sockets, unsigned count, int timeoutMs)
{
    return ::WSAPoll(sockets, count, timeoutMs);
}
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using SocketHandle = int;
constexpr SocketHandle kNoSocket = -1;
constexpr int kSendNoSignal = MSG_NOSIGNAL;

inline void closeSocket(SocketHandle socket)
{
    ::close(socket);
}

inline int pollSockets(pollfd* sockets, unsigned count, int timeoutMs)
{
    return ::poll(sockets, count, timeoutMs);
}
#endif

#endif // ORBELREPORT_TESTS_SOCKETS_H
