// Whatever a spool file holds, its replay posts exactly those bytes and removes the file once
// the server has taken it; an empty file is posted never and removed at once.
#include "delivery/KestDeviceReportPrivate.h"
#include "support/LoopbackServer.h"

#include <Log.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static LoopbackServer* const server = [] {
        SetLogEcho(false);
        return new LoopbackServer;
    }();
    static QTemporaryDir* const spool = new QTemporaryDir;
    const QString name = QStringLiteral("replayed.report");
    const QByteArray content(reinterpret_cast<const char*>(data), static_cast<int>(size));
    {
        QFile file(spool->filePath(name));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(content) != content.size())
            std::abort();
    }

    KestDeviceReportPrivate job(server->url(), spool->path(), name);
    job.loadPostFields();
    job.run();

    const std::vector<RecordedRequest> requests = server->takeRequests();
    if (content.isEmpty()) {
        if (!requests.empty() || QFile::exists(spool->filePath(name)))
            std::abort();
        return 0;
    }
    if (requests.size() != 1
        || requests.back().body != std::string(content.constData(), content.size())
        || QFile::exists(spool->filePath(name)))
        std::abort();
    return 0;
}
