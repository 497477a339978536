// A tiny out-of-tree host: sends one report, with the reporter's lines routed through the
// installed Log.h to a sink of its own, and succeeds when the report was delivered and logged.
//   consumer <report url> <spool dir> <how it was built>
#include <Log.h>
#include <OrbelReport.h>
#include <OrbelReportVersion.h>

#include <QtCore/QDir>
#include <QtCore/QThreadPool>

#include <atomic>
#include <cstdio>
#include <cstring>

static_assert(ORBELREPORT_VERSION >= ORBELREPORT_VERSION_CHECK(1, 0, 0)
                  && ORBELREPORT_VERSION < ORBELREPORT_VERSION_CHECK(2, 0, 0),
              "the installed version header is not of the major version find_package asked for");

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
#ifdef CMAKE_PACKAGE_VERSION
    if (std::strcmp(CMAKE_PACKAGE_VERSION, ORBELREPORT_VERSION_STRING) != 0) {
        std::printf("the CMake package is %s, the header %s\n", CMAKE_PACKAGE_VERSION,
                    ORBELREPORT_VERSION_STRING);
        return 1;
    }
#endif
    static std::atomic<bool> loggedSuccess(false);
    SetLogEcho(false);
    SetLogSink([](const std::string& tag, int level, const std::string& message) {
        std::printf("sink: %s %d %s\n", tag.c_str(), level, message.c_str());
        if (tag == "Report" && message == "report OK!!!")
            loggedSuccess = true;
    });

    const QString spoolDir = QString::fromLocal8Bit(argv[2]);
    OrbelReport* reporter = OrbelReport::instanse();
    reporter->reportInitialize(QString::fromLocal8Bit(argv[1]), spoolDir);
    reporter->reportInfo({{QStringLiteral("type"), QStringLiteral("consumer")},
                          {QStringLiteral("via"), QString::fromLocal8Bit(argv[3])}});
    QThreadPool::globalInstance()->waitForDone();
    OrbelReport::release();
    SetLogSink(LogSink());
    return QDir(spoolDir).entryList(QDir::Files).isEmpty() && loggedSuccess ? 0 : 1;
}
