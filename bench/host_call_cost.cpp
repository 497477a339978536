// The host thread's instructions per call of a counter and of reportInfo, for callgrind:
//   valgrind --tool=callgrind --separate-threads=yes --collect-atstart=no
//       --toggle-collect='countMany*' orbel_host_call_cost counter
// (or 'reportMany*' with "report"); the main thread's total over kCalls is the cost per call.
// Instruction counts repeat from run to run, where timings on a shared machine do not.
#include <OrbelReport.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QThreadPool>

#include <cstdio>
#include <cstring>

namespace {

constexpr int kCalls = 1000;

// Not inlined, so that callgrind can switch its counting on and off at their edges.
__attribute__((noinline)) void countMany(OrbelReport* reporter, const QString& id,
                                         const QString& name)
{
    for (int i = 0; i < kCalls; ++i)
        OrbelReport::instanse()->reportOpenCount(id, name);
    (void)reporter;
}

__attribute__((noinline)) void reportMany(OrbelReport* reporter,
                                          const QMap<QString, QString>& report)
{
    for (int i = 0; i < kCalls; ++i)
        reporter->reportInfo(report);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    QTemporaryDir spool;
    OrbelReport* reporter = OrbelReport::instanse();
    // Nothing listens on port 1: the jobs end at once, on their own threads.
    reporter->reportInitialize(QStringLiteral("http://127.0.0.1:1/report"), spool.path());
    const QString id = QStringLiteral("product-7");
    const QString name = QStringLiteral("Orbel Editor");
    for (int i = 0; i < 5; ++i)
        reporter->reportOpenCount(QStringLiteral("product-") + QString::number(i), name);
    if (std::strcmp(argv[1], "counter") == 0) {
        countMany(reporter, id, name);
    } else if (std::strcmp(argv[1], "report") == 0) {
        const QMap<QString, QString> report = {{QStringLiteral("type"), QStringLiteral("custom")},
                                               {QStringLiteral("productID"), id},
                                               {QStringLiteral("name"), name}};
        reportMany(reporter, report);
    } else {
        return 2;
    }
    QThreadPool::globalInstance()->waitForDone();
    OrbelReport::release();
    std::printf("%d calls\n", kCalls);
    return 0;
}
