// A host starting with undelivered reports, as the start-up drain benchmark runs it:
//   orbel_start_drain_child <url> <spool dir> <CA bundle> <pool threads>
// trusts the certificates in <CA bundle>, drains the spool through a pool of <pool threads>
// threads and exits once every job has finished, so that its CPU time is one start's.
#include "delivery/TestCertificateAuthority.h"

#include <Log.h>
#include <OrbelReport.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThreadPool>

#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    QCoreApplication app(argc, argv);
    SetLogEcho(false);
    OrbelDelivery::trustOnlyCaFileForTesting(QByteArray(argv[3]));
    OrbelReport* reporter = OrbelReport::instanse();
    reporter->reportInitialize(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
    // After reportInitialize, which sets the pool to its usual ten threads.
    QThreadPool::globalInstance()->setMaxThreadCount(std::atoi(argv[4]));
    reporter->reportStartup(QStringLiteral("*.report"));
    QThreadPool::globalInstance()->waitForDone();
    return 0;
}
