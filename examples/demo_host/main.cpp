// A small host that uses the library the way a desktop application would: it replays what
// earlier runs left, counts one plausible session, sends both status reports and one report of
// its own, and waits for delivery before it exits.
//
//   demo_host <report url> <spool dir> <session number>
#include <OrbelReport.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>
#include <QtCore/QThreadPool>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: demo_host <report url> <spool dir> <session number>\n");
        return 2;
    }
    const QString& url = args.at(1);
    const QString& spoolDir = args.at(2);
    const int session = args.at(3).toInt();

    OrbelReport* reporter = OrbelReport::instanse();
    reporter->reportInitialize(url, spoolDir);
    reporter->init(QStringLiteral("demo-host"), QStringLiteral("1.2.0"));
    reporter->reportStartup(QStringLiteral("*.report"));

    // The user installs and opens the recommended editor (once more each session), looks at
    // the converter and clicks to buy both.
    reporter->reportInstallCount(QStringLiteral("editor"), QStringLiteral("Orbel Editor"));
    for (int i = 0; i < session; ++i)
        reporter->reportOpenCount(QStringLiteral("editor"), QStringLiteral("Orbel Editor"));
    reporter->reportOpenCount(QStringLiteral("converter"), QStringLiteral("Orbel Converter"));
    reporter->reportBuynowCount(
        {QStringLiteral("editor"), QStringLiteral("converter")},
        {QStringLiteral("Orbel Editor"), QStringLiteral("Orbel Converter")});

    // Two registered templates (the classic one used once more each session) and one the host
    // forgot to register.
    reporter->recordTemplateName(1, QStringLiteral("Classic"));
    reporter->recordTemplateName(2, QStringLiteral("Film & TV"));
    reporter->setTemplateDefaultValue({QStringLiteral("My Movie"), QStringLiteral("Me"),
                                       QStringLiteral("Today"), QStringLiteral("Thanks")});
    for (int i = 0; i < session; ++i) {
        reporter->reportTemplateCount(
            {{QStringLiteral("templateID"), QStringLiteral("1")},
             {QStringLiteral("mainTitle"), QStringLiteral("Summer Trip")},
             {QStringLiteral("author"), QStringLiteral("Me")},
             {QStringLiteral("dateTime"), QStringLiteral("Today")},
             {QStringLiteral("creditsThanks"), QStringLiteral("Thanks")}});
    }
    reporter->reportTemplateCount({{QStringLiteral("templateID"), QStringLiteral("2")},
                                   {QStringLiteral("mainTitle"), QStringLiteral("Summer Trip")},
                                   {QStringLiteral("author"), QStringLiteral("Ana & Jo")},
                                   {QStringLiteral("dateTime"), QStringLiteral("July")},
                                   {QStringLiteral("creditsThanks"), QStringLiteral("Thanks")}});
    reporter->reportTemplateCount({{QStringLiteral("templateID"), QStringLiteral("9")}});

    reporter->reportProductStatus();
    reporter->reportTemplateStatus();
    reporter->reportInfo({{QStringLiteral("type"), QStringLiteral("session")},
                          {QStringLiteral("productID"), QStringLiteral("demo-host")},
                          {QStringLiteral("session"), QString::number(session)},
                          {QStringLiteral("note"), QStringLiteral("caf\u00e9 = 100% & more")}});

    // Waiting for delivery is the host's choice; the library itself never blocks.
    QThreadPool::globalInstance()->waitForDone();
    OrbelReport::release();
    return 0;
}
