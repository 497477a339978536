// A host that drains its spool over HTTPS and then ends, for the exit tests:
//   tls_exit_child <how> <when> <url> <spool dir> <CA file>
// trusts the certificates in <CA file>, replays the spool's reports through the pool's ten
// threads and ends the way <how> says: "application", QCoreApplication's destructor; "return",
// a return from main with no application ever made; "exit", exit() while an application is
// alive. <when> is "in-flight" to end at once, with transfers under way; "delivered" to end
// once the spool is empty, while the pool threads still hold their open connections; or
// "waited" to end after waiting for the global pool, whose threads then exit before the end.
// Exits with status 4 where OpenSSL's clean-up ran during the end: pool threads may still be
// using OpenSSL then.
#include "delivery/TestCertificateAuthority.h"

#include <Log.h>
#include <OrbelReport.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QThreadPool>

#ifdef ORBELREPORT_SHARED_OPENSSL_STORE
#include <openssl/crypto.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

// Reachable until the end, so that a leak checker does not take the application that exit()
// leaves behind for a leak.
QCoreApplication* g_application = nullptr;

bool waitForEmptySpool(const QString& spool)
{
    for (int waited = 0; waited < 30000; waited += 2) {
        if (QDir(spool).entryList({QStringLiteral("*.report")}, QDir::Files).isEmpty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Registered first, so run last: by then every later handler, OpenSSL's among them, has run.
// OpenSSL refuses to initialise again once it has been cleaned up.
void checkTlsLibraryStillThere()
{
#ifdef ORBELREPORT_SHARED_OPENSSL_STORE
    if (OPENSSL_init_crypto(0, nullptr) != 1)
        _exit(4);
#endif
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6)
        return 2;
    std::atexit(&checkTlsLibraryStillThere);
    const char* how = argv[1];
    const bool untilDelivered = std::strcmp(argv[2], "delivered") == 0;
    if (std::strcmp(how, "return") != 0)
        g_application = new QCoreApplication(argc, argv);
    SetLogEcho(false);
    OrbelDelivery::trustOnlyCaFileForTesting(QByteArray(argv[5]));
    const QString spool = QString::fromLocal8Bit(argv[4]);
    OrbelReport* reporter = OrbelReport::instanse();
    reporter->reportInitialize(QString::fromLocal8Bit(argv[3]), spool);
    reporter->reportStartup(QStringLiteral("*.report"));
    if (untilDelivered && !waitForEmptySpool(spool))
        return 3;
    if (std::strcmp(argv[2], "waited") == 0)
        QThreadPool::globalInstance()->waitForDone();
    std::puts("quitting");
    std::fflush(stdout);
    if (std::strcmp(how, "exit") == 0)
        std::exit(0);
    delete g_application;
    g_application = nullptr;
    return 0;
}
