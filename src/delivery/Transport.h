#ifndef ORBELREPORT_TRANSPORT_H
#define ORBELREPORT_TRANSPORT_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <string>
#include <utility>
#include <vector>

namespace OrbelDelivery {

/** One report to post. */
struct TransferRequest
{
    QString url;
    /** Posted exactly as it is, NUL bytes included. */
    QByteArray body;
    /**
     * Sent as the Idempotency-Key header, in the structured-field string form (the key in
     * double quotes); no header when empty or when it holds a byte that form cannot carry.
     */
    std::string idempotencyKey;
    /** Request header lines ("Name: value") sent after the ones every report carries. */
    std::vector<std::string> extraHeaders;
    /** Names of the response headers to hand back, matched regardless of case. */
    std::vector<std::string> responseHeaderNames;
    /**
     * Asked from libcurl's progress callback while the transfer runs (on a wake-up, and at least
     * once a second); true stops it, and it ends as Stopped. None: never stopped.
     */
    bool (*stopRequested)() = nullptr;
};

/** What became of one transfer. */
struct TransferResult
{
    enum class Ending {
        /** The server answered with an HTTP status, whichever. */
        Answered,
        /** No answer: the network, the name, TLS, the time limit, or no handle to transfer with. */
        Failed,
        /** stopRequested asked for it: says nothing about the server. */
        Stopped,
    };

    Ending ending = Ending::Failed;
    /** Why there was no answer, as libcurl numbers it (the log shows it); 0 when answered. */
    int errorCode = 0;
    /** The status of the final answer; 0 when there was none. */
    long httpStatus = 0;
    /** The asked-for response headers of the final answer, by their name as asked, in order. */
    std::vector<std::pair<std::string, std::string>> headers;
    /** Without an answer: libcurl's own words for why (its error buffer), never empty then. */
    std::string errorText;
    /** Without an answer: what a proxy answered to CONNECT (a 407, say); 0 when nothing. */
    long proxyStatus = 0;
    /** Without an answer: the status a server had begun to answer with; 0 when none. */
    long serverStatus = 0;
    /** Without an answer: the TLS library's verdict on the server's certificate; 0 when none. */
    long certificateVerifyResult = 0;

    bool answered() const { return ending == Ending::Answered; }
    /** Only a 2xx means the server has taken the report. */
    bool delivered() const { return answered() && httpStatus >= 200 && httpStatus <= 299; }
};

/**
 * Posts @p request on this thread, reusing this thread's open connection to the server and the
 * process's DNS cache and TLS sessions, and waits for the end of the transfer (30 seconds at
 * most). prepareTransfers must have run.
 */
TransferResult postReport(const TransferRequest& request);

/**
 * Makes the process-wide state every transfer uses, once: on the host's thread, before the
 * first transfer can run on another.
 */
void prepareTransfers();

} // namespace OrbelDelivery

#endif
