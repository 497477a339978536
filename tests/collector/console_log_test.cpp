// The collector's log lines: a level on each, for journalctl -p under systemd and as a word
// elsewhere, one line per entry, and a drawn token that reaches only its operator.
#include "ConsoleLog.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

using namespace OrbelCollector;

namespace {

constexpr std::int64_t kTenOClock = 1798884000123; // 2027-01-02T10:00:00.123Z

TEST(ConsoleLog, EveryLineHasItsLevelAndIsOneLine)
{
    struct Case
    {
        LogLevel level;
        const char* text;
        bool journal;
        const char* line;
    };
    for (const Case& c : {
             Case{LogLevel::Error, "cannot open the database: x", false,
                  "2027-01-02T10:00:00.123Z error cannot open the database: x\n"},
             Case{LogLevel::Warning, "cannot reach the database yet", false,
                  "2027-01-02T10:00:00.123Z warning cannot reach the database yet\n"},
             Case{LogLevel::Info, "listening on 127.0.0.1:8080", false,
                  "2027-01-02T10:00:00.123Z info listening on 127.0.0.1:8080\n"},
             Case{LogLevel::Error, "could not connect\n\tHINT:  is it up?\r\n", false,
                  "2027-01-02T10:00:00.123Z error could not connect; HINT:  is it up?\n"},
             Case{LogLevel::Error, "could not connect\n\tHINT:  is it up?", true,
                  "<3>could not connect; HINT:  is it up?\n"},
             Case{LogLevel::Warning, "retention will delete", true, "<4>retention will delete\n"},
             Case{LogLevel::Info, "listening on 127.0.0.1:8080", true,
                  "<6>listening on 127.0.0.1:8080\n"},
         }) {
        EXPECT_EQ(formatLogLine(c.level, c.text, c.journal, kTenOClock), c.line) << c.text;
    }
}

std::string journalStreamOf(const QString& path)
{
    struct stat file
    {
    };
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &file), 0);
    return std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino);
}

// systemd names the journal's stream in JOURNAL_STREAM; a process whose stdout went elsewhere
// (a child that inherited the variable) keeps the plain form.
TEST(ConsoleLog, UnderTheJournalLinesCarryThePriorityPrefix)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString out = dir.filePath(QStringLiteral("stdout"));
    const QString other = dir.filePath(QStringLiteral("elsewhere"));
    for (const QString& file : {out, other}) {
        QFile made(file);
        ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    }
    struct Case
    {
        QString stream;
        const char* pattern;
    };
    for (const Case& c :
         {Case{QString::fromStdString(journalStreamOf(out)),
               "^<3>cannot open the database: .+\\n$"},
          Case{QString::fromStdString(journalStreamOf(other)),
               "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z error cannot open the "
               "database: .+\\n$"}}) {
        QProcess collector;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("JOURNAL_STREAM"), c.stream);
        collector.setProcessEnvironment(environment);
        collector.setStandardOutputFile(out, QIODevice::Truncate);
        collector.start(QStringLiteral(ORBEL_COLLECTOR),
                        {QStringLiteral("--db"), dir.filePath(QStringLiteral("gone/reports.db")),
                         QStringLiteral("--port"), QStringLiteral("0")});
        ASSERT_TRUE(collector.waitForFinished(30000));
        EXPECT_EQ(collector.exitCode(), 1);
        EXPECT_TRUE(collector.readAllStandardError().isEmpty());
        QFile written(out);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        const QString line = QString::fromUtf8(written.readAll());
        EXPECT_TRUE(QRegularExpression(QString::fromLatin1(c.pattern)).match(line).hasMatch())
            << line.toStdString();
    }
}

// On a terminal the operator reads the sign-in address once, and no token file is written.
TEST(ConsoleLog, ADrawnTokenIsPrintedOnlyToATerminal)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString command
        = QStringLiteral("exec '%1' --port 0 --db '%2'")
              .arg(QStringLiteral(ORBEL_COLLECTOR), dir.filePath(QStringLiteral("reports.db")));
    QProcess terminal;
    terminal.start(QStringLiteral("script"),
                   {QStringLiteral("-qfec"), command, QStringLiteral("/dev/null")});
    ASSERT_TRUE(terminal.waitForStarted());
    const QRegularExpression signIn(
        QStringLiteral("Z info dashboard: sign in at http://127\\.0\\.0\\.1:\\d+/login with the "
                       "token [0-9a-f]{64}\\r?$"));
    QByteArray seen;
    bool found = false;
    while (!found && terminal.waitForReadyRead(30000)) {
        seen += terminal.readAll();
        for (const QByteArray& line : seen.split('\n'))
            found = found || signIn.match(QString::fromUtf8(line)).hasMatch();
    }
    terminal.terminate();
    terminal.waitForFinished(30000);
    EXPECT_TRUE(found) << seen.constData();
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("drawn-dashboard-token"))));
}

} // namespace
