// A small report collector for trying the library out: it accepts report posts on 127.0.0.1,
// prints each one readably and appends it as a JSON line to a file.
//
//   orbel-collector [--port N] [--out FILE] [--status N] [--max-body BYTES]
#include "FormDecoding.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <httplib.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr size_t kDefaultMaxBodyBytes = 256 * 1024;

struct Options {
    int port = 0;
    int status = 200;
    size_t maxBodyBytes = kDefaultMaxBodyBytes;
    QString outPath;
};

bool parseOptions(int argc, char** argv, Options* options)
{
    for (int i = 1; i < argc; ++i) {
        const char* flag = argv[i];
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (std::strcmp(flag, "--port") == 0)
            options->port = std::atoi(value);
        else if (std::strcmp(flag, "--status") == 0)
            options->status = std::atoi(value);
        else if (std::strcmp(flag, "--max-body") == 0)
            options->maxBodyBytes = std::strtoul(value, nullptr, 10);
        else if (std::strcmp(flag, "--out") == 0)
            options->outPath = QString::fromLocal8Bit(value);
        else
            return false;
    }
    return options->status >= 100 && options->status <= 599;
}

QString field(const FormItems& items, const char* key)
{
    for (const auto& item : items) {
        if (item.first == QLatin1String(key))
            return item.second;
    }
    return QString();
}

class Collector
{
public:
    explicit Collector(const Options& options) : m_options(options) {}

    void handle(const std::string& body, httplib::Response& response)
    {
        FormItems items;
        if (!decodeFormBody(QByteArray::fromStdString(body), &items)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::printf("rejected a malformed body (%zu bytes)\n", body.size());
            std::fflush(stdout);
            response.status = 400;
            return;
        }
        response.status = m_options.status;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_options.status < 200 || m_options.status > 299) {
            std::printf("answered %d to a report of type %s\n", m_options.status,
                        qUtf8Printable(field(items, "type")));
            std::fflush(stdout);
            return;
        }
        ++m_received;
        std::printf("report %d: type=%s product=%s %s\n", m_received,
                    qUtf8Printable(field(items, "type")), qUtf8Printable(field(items, "productID")),
                    qUtf8Printable(field(items, "productVersion")));
        QJsonObject fields;
        for (const auto& item : items) {
            std::printf("    %s = %s\n", qUtf8Printable(item.first), qUtf8Printable(item.second));
            fields.insert(item.first, item.second);
        }
        std::fflush(stdout);
        appendJsonLine(fields);
    }

    void refuseOversized(httplib::Response& response)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::printf("refused a body over %zu bytes\n", m_options.maxBodyBytes);
        std::fflush(stdout);
        response.status = 413;
    }

private:
    void appendJsonLine(const QJsonObject& fields)
    {
        if (m_options.outPath.isEmpty())
            return;
        QFile out(m_options.outPath);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Append))
            return;
        out.write(QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n');
    }

    const Options m_options;
    std::mutex m_mutex;
    int m_received = 0;
};

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: %s [--port N] [--out FILE] [--status N] [--max-body BYTES]\n",
                     argv[0]);
        return 2;
    }

    // Stop cleanly on SIGINT/SIGTERM: block them everywhere and wait for them on one thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Collector collector(options);
    httplib::Server server;
    server.set_tcp_nodelay(true);
    // A content reader, because the plain handler refuses form bodies over 8 KiB; the size
    // limit is then ours to enforce.
    const size_t maxBodyBytes = options.maxBodyBytes;
    server.Post(R"(/.*)", [&collector, maxBodyBytes](const httplib::Request&,
                                                     httplib::Response& response,
                                                     const httplib::ContentReader& reader) {
        std::string body;
        bool tooLarge = false;
        reader([&](const char* data, size_t length) {
            tooLarge = body.size() + length > maxBodyBytes;
            if (!tooLarge)
                body.append(data, length);
            return !tooLarge;
        });
        if (tooLarge)
            collector.refuseOversized(response);
        else
            collector.handle(body, response);
    });

    const int port = options.port == 0 ? server.bind_to_any_port("127.0.0.1")
                                       : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
    if (port <= 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", options.port);
        return 1;
    }
    std::printf("listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);

    std::thread stopper([&server, &stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
        server.stop();
    });
    server.listen_after_bind();
    stopper.join();
    return 0;
}
