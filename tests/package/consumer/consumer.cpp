// A tiny out-of-tree host: sends one report and succeeds when it was delivered.
//   consumer <report url> <spool dir> <how it was built>
#include <OrbelReport.h>

#include <QtCore/QDir>
#include <QtCore/QThreadPool>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const QString spoolDir = QString::fromLocal8Bit(argv[2]);
    OrbelReport* reporter = OrbelReport::instanse();
    reporter->reportInitialize(QString::fromLocal8Bit(argv[1]), spoolDir);
    reporter->reportInfo({{QStringLiteral("type"), QStringLiteral("consumer")},
                          {QStringLiteral("via"), QString::fromLocal8Bit(argv[3])}});
    QThreadPool::globalInstance()->waitForDone();
    OrbelReport::release();
    return QDir(spoolDir).entryList(QDir::Files).isEmpty() ? 0 : 1;
}
