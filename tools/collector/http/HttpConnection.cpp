#include "http/HttpServerCore.h"

#include "Metrics.h"
#include "http/BudgetedBody.h"
#include "http/HttpResponseHeader.h"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

namespace OrbelCollector {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using LoopTimer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, HttpLoopExecutor>;

// Retrying soon is right: the memory is held only while other bodies are in flight.
constexpr const char* kRetryAfterMemorySeconds = "2";
// After an answer that ends the connection, what the client still sends is read and dropped
// this long, so that closing does not reset the connection before the client has the answer.
constexpr auto kLingerBound = std::chrono::milliseconds(1000);
constexpr size_t kLingerBytes = size_t{256} * 1024;
// What the read buffer holds beyond a whole head: room for one read of body bytes on their way
// into the body. A chunk line or trailer that does not end within it is refused, so no line
// without an end grows the buffer.
constexpr size_t kReadSlackBytes = size_t{64} * 1024;
// A kept connection's read buffer past this (grown for a large body) is freed while it waits,
// so that thousands of idle connections cost what small ones do.
constexpr size_t kIdleBufferBytes = size_t{16} * 1024;

// What a connection does when its deadline passes.
enum class Expiry {
    None,
    Close,
    TimeOut,       // cancel the read, which answers 408
    IdleOrTimeOut, // close if no byte of a request came, else wait out the head deadline
};

enum class Phase {
    Waiting,  // for a request's head, or the TLS handshake
    Body,     // head taken, body being read
    Handling, // with its handler
    Writing,  // the answer
    Closing,
    Closed,
};

// An answer while it is written: its head, Beast's serializer, and the piece of its body now on
// its way. On the heap for that time only, so that an idle connection does not carry it.
struct OutgoingAnswer
{
    explicit OutgoingAnswer(http::response_header<> head)
        : message(std::move(head))
        , serializer(message)
    {
    }
    OutgoingAnswer(const OutgoingAnswer&) = delete;
    OutgoingAnswer& operator=(const OutgoingAnswer&) = delete;

    // Has the serializer write @p bytes next, and with @p more wait for further pieces.
    void setPiece(std::string bytes, bool more)
    {
        piece = std::move(bytes);
        http::buffer_body::value_type& body = message.body();
        body.data = piece.empty() ? nullptr : piece.data();
        body.size = piece.size();
        body.more = more;
    }

    http::response<http::buffer_body> message;
    http::response_serializer<http::buffer_body> serializer; // writes message
    std::string piece;
};

bool isPlainClose(const error_code& failure)
{
    return failure == http::error::end_of_stream || failure == asio::error::eof
           || failure == asio::error::connection_reset || failure == asio::error::operation_aborted
           || failure == asio::error::broken_pipe || failure == asio::error::bad_descriptor
           || failure == http::error::partial_message
           || failure == asio::ssl::error::stream_truncated;
}

std::string targetPath(const std::string& target, std::string* query)
{
    std::string rest = target;
    // An absolute-form target ("http://host/path") names the path after its authority.
    const size_t scheme = rest.find("://");
    if (!rest.empty() && rest[0] != '/' && scheme != std::string::npos) {
        const size_t slash = rest.find('/', scheme + 3);
        rest = slash == std::string::npos ? std::string("/") : rest.substr(slash);
    }
    const size_t mark = rest.find('?');
    if (mark == std::string::npos)
        return rest;
    *query = rest.substr(mark + 1);
    return rest.substr(0, mark);
}

template <typename Stream> class Connection;

template <typename Stream>
class Connection : public HttpConnection,
                   public HttpAnswerSink,
                   public std::enable_shared_from_this<Connection<Stream>>
{
public:
    Connection(std::shared_ptr<HttpServerCore> core, HttpSocket socket,
               std::shared_ptr<asio::ssl::context> tls, AnswerMailbox& mailbox)
        : m_core(std::move(core))
        , m_mailbox(mailbox)
        , m_tls(std::move(tls))
        , m_stream(makeStream(std::move(socket), m_tls.get()))
        , m_timer(m_stream.get_executor())
        , m_buffer(m_core->options.maxHeaderBytes + kReadSlackBytes)
    {
        error_code ignored;
        const tcp::endpoint peer = lowest().remote_endpoint(ignored);
        m_peer = peer.address().to_string();
        m_addressShare = m_core->budget->shareFor(m_peer);
    }

    /** @p waited: how long the client has already had, of the head deadline. */
    void begin(std::chrono::milliseconds waited = std::chrono::milliseconds(0))
    {
        if constexpr (std::is_same_v<Stream, HttpSocket>) {
            readHead();
        } else {
            m_phase = Phase::Waiting;
            setDeadline(
                std::max(m_core->options.headDeadline - waited, std::chrono::milliseconds(0)),
                Expiry::Close);
            m_stream.async_handshake(asio::ssl::stream_base::server,
                                     [self = this->shared_from_this()](const error_code& failure) {
                                         self->clearDeadline();
                                         if (failure || self->m_stopping)
                                             self->close();
                                         else
                                             self->readHead();
                                     });
        }
    }

    template <typename Work> void post(Work work) { asio::post(m_stream.get_executor(), work); }

    void stopGracefully() override
    {
        asio::post(m_stream.get_executor(), [self = this->shared_from_this()] {
            self->m_stopping = true;
            if (self->m_phase == Phase::Waiting)
                self->close();
        });
    }

    void closeNow() override
    {
        asio::post(m_stream.get_executor(), [self = this->shared_from_this()] { self->close(); });
    }

    void answer(HttpResponse response) override
    {
        // A handler that answers at once (a refusal, a fixed status) is written without a hop,
        // once the handler has returned and dropped its request, as a posted answer would be.
        if (m_stream.get_executor().running_in_this_thread()) {
            if (m_inHandler)
                m_answerFromHandler = std::move(response);
            else
                writeAnswer(std::move(response));
            return;
        }
        m_mailbox.deliver(this->shared_from_this(), std::move(response));
    }

    void writeAnswer(HttpResponse response) override
    {
        if (m_phase == Phase::Handling)
            write(std::move(response), false);
    }

private:
    void close()
    {
        if (m_phase == Phase::Closed)
            return;
        m_phase = Phase::Closed;
        clearDeadline();
        // Its wait holds the connection; cancelled, the connection goes with its last operation.
        m_timer.cancel();
        error_code ignored;
        lowest().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close(ignored);
        m_core->forget(this);
    }

    static Stream makeStream(HttpSocket socket, asio::ssl::context* tls)
    {
        if constexpr (std::is_same_v<Stream, HttpSocket>)
            return socket;
        else
            return Stream(std::move(socket), *tls);
    }

    HttpSocket& lowest() { return boost::beast::get_lowest_layer(m_stream); }

    // One deadline at a time. Setting one only moves a time: the timer is armed again only when
    // the new deadline comes before the wait already armed, and a wait that ends early arms the
    // next. A busy keep-alive connection so wakes once per idle period, not twice per request.
    void setDeadline(std::chrono::milliseconds after, Expiry action)
    {
        m_deadline = Clock::now() + after;
        m_expiry = action;
        if (!m_timerArmed || m_deadline < m_timerAt)
            armTimer(m_deadline);
    }

    void clearDeadline() { m_expiry = Expiry::None; }

    void armTimer(Clock::time_point at)
    {
        // Setting the expiry cancels the wait before; the generation tells its handler apart.
        const unsigned generation = ++m_timerGeneration;
        m_timerAt = at;
        m_timerArmed = true;
        m_timer.expires_at(at);
        m_timer.async_wait([self = this->shared_from_this(), generation](const error_code&) {
            if (generation != self->m_timerGeneration)
                return;
            self->m_timerArmed = false;
            self->onTimer();
        });
    }

    void onTimer()
    {
        if (m_phase == Phase::Closed || m_expiry == Expiry::None)
            return;
        if (Clock::now() < m_deadline)
            return armTimer(m_deadline);
        switch (std::exchange(m_expiry, Expiry::None)) {
        case Expiry::None:
            break;
        case Expiry::Close:
            close();
            break;
        case Expiry::TimeOut:
            timeOut();
            break;
        case Expiry::IdleOrTimeOut:
            idleExpired();
            break;
        }
    }

    // A kept connection that starts no request in the idle time is let go; one that has begun
    // gets what is left of the head deadline, however slowly its bytes come.
    void idleExpired()
    {
        if (m_phase != Phase::Waiting)
            return;
        if (m_buffer.size() == 0 && !m_parser->got_some())
            return close();
        const auto left = m_core->options.headDeadline - m_core->options.keepAliveIdle;
        setDeadline(std::max(left, std::chrono::milliseconds(0)), Expiry::TimeOut);
    }

    void readHead()
    {
        if (m_stopping || m_core->stopping)
            return close();
        m_phase = Phase::Waiting;
        m_timedOut = false;
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(m_core->options.maxHeaderBytes));
        // The body's limit is checked once the head is whole, so that a length past it is
        // told apart from a malformed head.
        m_parser->body_limit(boost::none);
        m_parser->get().body().reservation
            = BodyBudget::reservation(m_core->budget, m_addressShare);
        setDeadline(m_core->options.keepAliveIdle, Expiry::IdleOrTimeOut);
        http::async_read_header(m_stream, m_buffer, *m_parser,
                                [self = this->shared_from_this()](
                                    const error_code& failure, size_t) { self->onHead(failure); });
    }

    void timeOut()
    {
        m_timedOut = true;
        error_code ignored;
        lowest().cancel(ignored);
    }

    void onHead(const error_code& failure)
    {
        clearDeadline();
        if (m_phase == Phase::Closed)
            return;
        if (m_timedOut)
            return refuse(408, "the request took too long\n");
        if (failure == http::error::header_limit)
            return refuse(431, "request header fields too large\n");
        if (failure) {
            if (isPlainClose(failure) || !m_parser->got_some())
                return close();
            return refuse(400, "bad request\n");
        }
        m_phase = Phase::Body;
        const auto& head = m_parser->get();
        if (static_cast<size_t>(std::distance(head.begin(), head.end()))
            > m_core->options.maxHeaderFields)
            return refuse(431, "request header fields too large\n");
        if (head.version() != 11 && head.version() != 10)
            return refuse(505, "http version not supported\n");
        if (head.version() == 11 && head.count(http::field::host) != 1)
            return refuse(400, "bad request\n");
        // Any transfer coding but chunked alone leaves the body's length unknown, or would have
        // a coded body stored as it came ("gzip, chunked").
        const bool chunked = m_parser->chunked();
        const size_t codings = head.count(http::field::transfer_encoding);
        if (codings > 0
            && (!chunked || codings > 1
                || !isChunkedAlone(std::string(head[http::field::transfer_encoding]))))
            return refuse(400, "bad request\n");
        const auto declared = m_parser->content_length();
        const std::string method(head.method_string());
        if (!declared && !chunked && (method == "POST" || method == "PUT"))
            return refuse(411, "length required\n");
        beginRequest();
        // Refused before any 100 Continue, so the client never sends what is too large.
        const size_t bodyLimit = bodyLimitFor(m_route);
        if (declared && *declared > bodyLimit)
            return refuse(413, "request body too large\n");
        m_parser->body_limit(bodyLimit);
        m_parser->get().body().limit = bodyLimit;
        // Nothing is reserved for a declared length, but one that could not fit now is refused
        // before its bytes are sent for nothing (and before any 100 Continue).
        if (declared && *declared > roomForBody())
            return refuseForMemory();
        runHeadHook();
        const auto expect = head[http::field::expect];
        if (!expect.empty()) {
            if (!boost::beast::iequals(expect, "100-continue"))
                return refuse(417, "expectation failed\n");
            if (head.version() == 11 && !m_parser->is_done())
                return sendContinue();
        }
        readBody();
    }

    void sendContinue()
    {
        auto interim
            = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
        setDeadline(m_core->options.writeDeadline, Expiry::Close);
        http::async_write(
            m_stream, *interim,
            [self = this->shared_from_this(), interim](const error_code& failure, size_t) {
                self->clearDeadline();
                if (failure || self->m_phase == Phase::Closed)
                    return self->close();
                self->readBody();
            });
    }

    void readBody()
    {
        if (m_parser->is_done())
            return dispatch();
        setDeadline(m_core->options.bodyDeadline, Expiry::TimeOut);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = this->shared_from_this()](const error_code& failure, size_t) {
                             self->onBody(failure);
                         });
    }

    void onBody(const error_code& failure)
    {
        clearDeadline();
        if (m_phase == Phase::Closed)
            return;
        if (m_timedOut)
            return refuse(408, "the request took too long\n");
        if (m_parser->get().body().overBudget)
            return refuseForMemory();
        if (failure == http::error::body_limit)
            return refuse(413, "request body too large\n");
        if (failure) {
            if (isPlainClose(failure))
                return close();
            return refuse(400, "bad request\n");
        }
        dispatch();
    }

    // What this connection's address may still take, within what the server may.
    size_t roomForBody() const
    {
        const BodyBudget& budget = *m_core->budget;
        const size_t total = budget.cap() - std::min(budget.cap(), budget.inUse());
        const size_t used = m_addressShare->inUse.load();
        return std::min(total, budget.addressCap() - std::min(budget.addressCap(), used));
    }

    size_t bodyLimitFor(const HttpRoute* route) const
    {
        const HttpServerOptions& options = m_core->options;
        if (route && route->oversized == OversizedBodies::Taken)
            return std::max(options.maxBodyBytes, options.hardBodyBytes);
        return options.maxBodyBytes;
    }

    // The request as its head tells it, with its route.
    void beginRequest()
    {
        const auto& head = m_parser->get();
        m_request.emplace();
        HttpRequest& request = *m_request;
        request.method = std::string(head.method_string());
        request.target = std::string(head.target());
        std::string query;
        request.path = targetPath(request.target, &query);
        request.query = decodeQuery(query);
        request.headers.reserve(static_cast<size_t>(std::distance(head.begin(), head.end())));
        for (const auto& field : head)
            request.headers.add(std::string(field.name_string()), std::string(field.value()));
        request.peerAddress = m_peer;
        request.tls = m_tls != nullptr;
        m_headRequest = request.method == "HEAD";
        m_route = m_core->findRoute(request.method, request.path);
        if (!m_route && m_headRequest)
            m_route = m_core->findRoute("GET", request.path);
    }

    // Once the head is accepted: what the hook returns is dropped with a body that never comes.
    void runHeadHook()
    {
        HttpRequest& request = *m_request;
        if (m_route && m_route->onHead) {
            try {
                request.headState = m_route->onHead(request);
            } catch (const std::exception&) {
                request.headState.reset();
            }
        }
    }

    void dispatch()
    {
        http::request<BudgetedBody> message = m_parser->release();
        m_parser.reset();
        m_version11 = message.version() == 11;
        m_keepAlive = message.keep_alive() && m_version11;
        HttpRequest request = std::move(*m_request);
        m_request.reset();
        request.body = std::move(message.body().bytes);
        request.bodyReservation = std::move(message.body().reservation);
        const HttpRoute* route = std::exchange(m_route, nullptr);
        m_phase = Phase::Handling;
        if (!route)
            return write(plainResponse(404, "not found\n"), false);

        HttpResponder responder(std::weak_ptr<HttpAnswerSink>(this->shared_from_this()));
        if (route->handler) {
            m_inHandler = true;
            try {
                route->handler(std::move(request), std::move(responder));
            } catch (const std::exception&) {
                // The responder, destroyed unanswered, has answered 500.
            }
            m_inHandler = false;
            if (m_answerFromHandler) {
                HttpResponse response = std::move(*m_answerFromHandler);
                m_answerFromHandler.reset();
                writeAnswer(std::move(response));
            }
            return;
        }
        asio::post(*m_core->workers,
                   [handler = route->blockingHandler, request = std::move(request),
                    responder = std::move(responder)]() mutable {
                       HttpResponse response;
                       try {
                           handler(request, response);
                       } catch (const std::exception&) {
                           response = plainResponse(500, "the request failed\n");
                       }
                       responder.send(std::move(response));
                   });
    }

    void refuse(int status, const char* text)
    {
        if (status == 413)
            collectorMetrics().tooLarge.add();
        write(plainResponse(status, text), true);
    }

    void refuseForMemory()
    {
        collectorMetrics().unavailableFor(UnavailableCause::BodyMemory).add();
        HttpResponse response = plainResponse(503, "try again later\n");
        response.setHeader("Retry-After", kRetryAfterMemorySeconds);
        write(std::move(response), true);
    }

    void write(HttpResponse response, bool thenClose)
    {
        if (m_phase == Phase::Closed)
            return;
        m_phase = Phase::Writing;
        m_parser.reset();
        m_request.reset();
        m_route = nullptr;
        // An HTTP/1.0 client cannot read chunks: a stream's end is the connection's.
        const bool chunked = response.stream && m_version11;
        const bool closing = thenClose || !m_keepAlive || m_stopping || m_core->stopping
                             || (response.stream && !chunked);
        m_keepAlive = true;
        m_closeAfterWrite = closing;
        m_out = std::make_unique<OutgoingAnswer>(responseHeader(response, closing, chunked));
        const bool headOnly = m_headRequest || response.stream;
        if (response.stream && !m_headRequest)
            m_bodyStream = std::make_shared<HttpBodyStream>(std::move(response.stream));
        m_headRequest = false;
        setDeadline(m_core->options.writeDeadline, Expiry::Close);
        const auto written = [self = this->shared_from_this()](const error_code& failure, size_t) {
            self->onWritten(failure);
        };
        // A stream's pieces follow the head as they are made; the answer to HEAD is the head.
        if (headOnly)
            return http::async_write_header(m_stream, m_out->serializer, written);
        m_out->setPiece(std::move(response.body), false);
        http::async_write(m_stream, m_out->serializer, written);
    }

    void onWritten(error_code failure)
    {
        clearDeadline();
        if (m_out)
            m_out->piece = std::string();
        // The serializer asks for the next piece once it has written this one.
        if (failure == http::error::need_buffer)
            failure = error_code();
        if (failure || m_phase == Phase::Closed)
            return close();
        if (m_bodyStream)
            return produceNextPiece();
        m_out.reset();
        if (m_closeAfterWrite)
            return linger();
        if (m_buffer.size() == 0 && m_buffer.capacity() > kIdleBufferBytes)
            m_buffer.shrink_to_fit();
        // Pipelined requests already read wait in the buffer; they are read next, in order.
        readHead();
    }

    // A stream's pieces are made on a worker thread (they may query a database) and written
    // here, one at a time, so a slow client holds back the making.
    void produceNextPiece()
    {
        asio::post(*m_core->workers, [self = this->shared_from_this(), stream = m_bodyStream] {
            std::string chunk;
            bool last = false;
            bool made = false;
            try {
                made = (*stream)(&chunk, &last);
            } catch (const std::exception&) {
                made = false;
            }
            self->post([self, chunk = std::move(chunk), last, made]() mutable {
                self->writePiece(std::move(chunk), last, made);
            });
        });
    }

    void writePiece(std::string chunk, bool last, bool made)
    {
        if (m_phase == Phase::Closed)
            return;
        if (!made)
            return close();
        if (last)
            m_bodyStream.reset();
        // An empty piece before the last has nothing to write: with chunks it would end the body.
        if (chunk.empty() && !last)
            return onWritten(error_code());
        m_out->setPiece(std::move(chunk), !last);
        setDeadline(m_core->options.writeDeadline, Expiry::Close);
        http::async_write(m_stream, m_out->serializer,
                          [self = this->shared_from_this()](const error_code& failure, size_t) {
                              self->onWritten(failure);
                          });
    }

    // Ends sending, then reads and drops what the client still sends, within bounds.
    void linger()
    {
        m_phase = Phase::Closing;
        error_code ignored;
        lowest().shutdown(tcp::socket::shutdown_send, ignored);
        m_lingered = 0;
        setDeadline(kLingerBound, Expiry::Close);
        drain();
    }

    void drain()
    {
        lowest().async_read_some(asio::buffer(m_drain), [self = this->shared_from_this()](
                                                            const error_code& failure, size_t got) {
            self->m_lingered += got;
            if (failure || self->m_lingered > kLingerBytes || self->m_phase == Phase::Closed)
                return self->close();
            self->drain();
        });
    }

    const std::shared_ptr<HttpServerCore> m_core;
    AnswerMailbox& m_mailbox;                        // of the connection's loop
    const std::shared_ptr<asio::ssl::context> m_tls; // outlives the stream that uses it
    Stream m_stream;
    LoopTimer m_timer;
    Clock::time_point m_deadline;
    Clock::time_point m_timerAt; // when the armed wait ends
    Expiry m_expiry = Expiry::None;
    bool m_timerArmed = false;
    boost::beast::flat_buffer m_buffer;
    std::optional<http::request_parser<BudgetedBody>> m_parser; // its body holds the reservation
    std::optional<HttpRequest> m_request;                       // head taken, body still coming
    const HttpRoute* m_route = nullptr;
    std::string m_peer;
    std::shared_ptr<BodyBudget::AddressShare> m_addressShare; // the budget's part for m_peer
    std::unique_ptr<OutgoingAnswer> m_out;                    // the answer being written
    std::array<char, 4096> m_drain{};
    size_t m_lingered = 0;
    Phase m_phase = Phase::Waiting;
    bool m_stopping = false;
    bool m_timedOut = false;
    bool m_keepAlive = true;
    bool m_closeAfterWrite = false;
    bool m_headRequest = false;
    bool m_version11 = true;
    std::shared_ptr<HttpBodyStream> m_bodyStream;    // the answer's pieces still to come
    bool m_inHandler = false;                        // a route's handler is running
    std::optional<HttpResponse> m_answerFromHandler; // what it answered, written once it returns
    unsigned m_timerGeneration = 0;
};

template <typename Stream>
void keepAndBegin(const std::shared_ptr<HttpServerCore>& core,
                  const std::shared_ptr<Connection<Stream>>& connection)
{
    core->keep(connection.get(), connection);
    // On the connection's own loop, which runs every one of its operations.
    connection->post([connection] { connection->begin(); });
}

using TlsStream = asio::ssl::stream<HttpSocket>;

/**
 * A TLS connection until its client's first byte: only the socket, so that connections which
 * never send cost what plain ones do, not a TLS session and its record buffers (about 90 KB).
 * Like a plain connection, one that sends nothing in the idle time is closed.
 */
class AwaitingFirstByte : public HttpConnection,
                          public std::enable_shared_from_this<AwaitingFirstByte>
{
public:
    AwaitingFirstByte(std::shared_ptr<HttpServerCore> core, HttpSocket socket,
                      std::shared_ptr<asio::ssl::context> tls, AnswerMailbox& mailbox)
        : m_core(std::move(core))
        , m_socket(std::move(socket))
        , m_timer(m_socket.get_executor())
        , m_tls(std::move(tls))
        , m_mailbox(mailbox)
    {
    }

    void begin()
    {
        m_since = Clock::now();
        m_timer.expires_after(m_core->options.keepAliveIdle);
        m_timer.async_wait([self = shared_from_this()](const error_code& failure) {
            if (!failure)
                self->close();
        });
        m_socket.async_wait(
            HttpSocket::wait_read,
            [self = shared_from_this()](const error_code& failure) { self->onReadable(failure); });
    }

    HttpLoopExecutor executor() { return m_socket.get_executor(); }

    void stopGracefully() override { closeNow(); }
    void closeNow() override
    {
        asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->close(); });
    }
    void writeAnswer(HttpResponse) override {} // it has no request

private:
    void onReadable(const error_code& failure)
    {
        if (m_done)
            return;
        if (failure || m_core->stopping)
            return close();
        m_done = true;
        m_timer.cancel();
        const auto waited
            = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_since);
        auto connection = std::make_shared<Connection<TlsStream>>(m_core, std::move(m_socket),
                                                                  std::move(m_tls), m_mailbox);
        m_core->keep(connection.get(), connection);
        m_core->forget(this);
        connection->begin(waited);
    }

    void close()
    {
        if (m_done)
            return;
        m_done = true;
        m_timer.cancel();
        error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
        m_core->forget(this);
    }

    const std::shared_ptr<HttpServerCore> m_core;
    HttpSocket m_socket;
    LoopTimer m_timer;
    std::shared_ptr<asio::ssl::context> m_tls;
    AnswerMailbox& m_mailbox;
    Clock::time_point m_since;
    bool m_done = false; // closed, or handed on
};

} // namespace

const HttpRoute* HttpServerCore::findRoute(const std::string& method, const std::string& path) const
{
    for (const HttpRoute& route : routes)
        if (route.method == method && route.path(path))
            return &route;
    return nullptr;
}

void startHttpConnection(const std::shared_ptr<HttpServerCore>& core, HttpSocket socket,
                         AnswerMailbox& mailbox)
{
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<asio::ssl::context> tls = core->currentTls();
    if (tls) {
        auto waiting
            = std::make_shared<AwaitingFirstByte>(core, std::move(socket), std::move(tls), mailbox);
        core->keep(waiting.get(), waiting);
        asio::post(waiting->executor(), [waiting] { waiting->begin(); });
    } else {
        keepAndBegin(core, std::make_shared<Connection<HttpSocket>>(core, std::move(socket),
                                                                    nullptr, mailbox));
    }
}

} // namespace OrbelCollector
