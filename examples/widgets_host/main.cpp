// A Qt Widgets host that integrates the reporter as the README describes: configured and
// replayed at start, counters in click handlers, a worker's report handed to the GUI thread,
// an opt-out box, and this session's status reports sent once, when the application quits.
//
//   widgets_host [--selftest [--opt-out]] [--screenshot FILE] [URL [SPOOL]]
//
// Without a URL reporting is off. SPOOL defaults to the per-user application data folder
// + "/reports". --selftest clicks through the buttons and quits; --opt-out makes it untick
// the statistics box before quitting.
#include "HostReporting.h"
#include "HostWindow.h"
#include "SelfTest.h"

#include <ReportLogCategory.h>

#include <QtCore/QCommandLineParser>
#include <QtWidgets/QApplication>

#include <memory>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // QStandardPaths names the spool folder after these.
    QApplication::setOrganizationName(QStringLiteral("Orbel"));
    QApplication::setApplicationName(QStringLiteral("widgets_host"));

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption selfTest(QStringLiteral("selftest"),
                                      QStringLiteral("Click through the buttons, then quit."));
    const QCommandLineOption optOut(QStringLiteral("opt-out"),
                                    QStringLiteral("With --selftest: opt out before quitting."));
    const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                        QStringLiteral("With --selftest: save the window as PNG."),
                                        QStringLiteral("file"));
    parser.addOptions({selfTest, optOut, screenshot});
    parser.addPositionalArgument(QStringLiteral("url"), QStringLiteral("Report server URL."));
    parser.addPositionalArgument(QStringLiteral("spool"), QStringLiteral("Spool folder."));
    parser.process(app);
    const QStringList positional = parser.positionalArguments();
    const QString url = positional.value(0);
    const QString spoolDir = positional.size() > 1 ? positional.at(1) : defaultSpoolDir();

    routeReportLogToCategory();
    startReporting(url, spoolDir);
    // Once per session: the status reports carry totals since the reporter was made.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &finishReporting);

    HostWindow window(url, spoolDir);
    window.show();

    std::unique_ptr<SelfTest> test;
    if (parser.isSet(selfTest)) {
        test.reset(new SelfTest(&window, parser.value(screenshot), parser.isSet(optOut)));
        test->start();
    }
    // Reports still being posted when the loop ends are waited for by QApplication's
    // destructor, which drains the global thread pool.
    return app.exec();
}
