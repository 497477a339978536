#include "delivery/DeliveryQueue.h"
#include "delivery/IdempotencyKey.h"
#include "delivery/KestDeviceReportPrivate.h"
#include "delivery/SpoolBound.h"
#include "delivery/UrlForLog.h"

#include "support/LoopbackServer.h"
#include "support/RawSocketServer.h"
#include "support/ScopedCurrentDirectory.h"
#include "support/TestSupport.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThreadPool>

#include <gtest/gtest.h>

#if !defined(Q_OS_WIN)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

namespace {

const QString kFileName = QStringLiteral("{00000000-0000-4000-8000-000000000001}.report");

class ReportJobTest : public ::testing::Test
{
protected:
    void TearDown() override { waitForDelivery(); }

    QString spoolPath(const QString& name = kFileName) const { return m_spool.filePath(name); }

    // Makes a job for a new report and hands it to the pool, as the reporter does.
    void postReport(const QString& url, const QMap<QString, QString>& info,
                    const QString& reportDir = QString())
    {
        auto* job = new KestDeviceReportPrivate(
            url, reportDir.isNull() ? m_spool.path() : reportDir, kFileName);
        job->buildPostFields(info);
        QThreadPool::globalInstance()->start(job, 0);
    }

    void replayFile(const QString& url, const QString& name = kFileName)
    {
        auto* job = new KestDeviceReportPrivate(url, m_spool.path(), name);
        job->loadPostFields();
        QThreadPool::globalInstance()->start(job, 0);
    }

    std::string startLine(const QString& name = kFileName) const
    {
        return "[Report] 1 start report " + QDir::toNativeSeparators(spoolPath(name)).toStdString();
    }

    QTemporaryDir m_spool;
    LoopbackServer m_server;
    LogCapture m_log;
};

struct StatusCase
{
    int status;
    bool delivered;
    const char* lastLine;
};

void PrintTo(const StatusCase& c, std::ostream* out)
{
    *out << c.status;
}

class ReportJobStatusTest : public ReportJobTest, public ::testing::WithParamInterface<StatusCase>
{
};

TEST_P(ReportJobStatusTest, OnlyTwoHundredsRemoveTheSpoolFile)
{
    m_server.setStatus(GetParam().status);
    postReport(m_server.url(), {{"b", "x y"}, {"a", "1&2"}});
    waitForDelivery();

    ASSERT_EQ(m_server.bodies(), std::vector<std::string>{"a=1%262&b=x%20y"});
    EXPECT_EQ(m_server.requests().front().method, "POST");
    EXPECT_EQ(QFile::exists(spoolPath()), !GetParam().delivered);
    const std::vector<std::string> expected = {
        startLine(),
        "[Report] 1 report url is http://127.0.0.1:" + std::to_string(m_server.port()) + "/report",
        GetParam().lastLine};
    EXPECT_EQ(m_log.lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ReportJobStatusTest,
    ::testing::Values(StatusCase{200, true, "[Report] 1 report OK!!!"},
                      StatusCase{204, true, "[Report] 1 report OK!!!"},
                      StatusCase{301, false, "[Report] 2 report failed!!!, http error code: 301"},
                      StatusCase{404, false, "[Report] 2 report failed!!!, http error code: 404"},
                      StatusCase{500, false, "[Report] 2 report failed!!!, http error code: 500"}),
    [](const ::testing::TestParamInfo<StatusCase>& param) {
        return std::to_string(param.param.status);
    });

TEST_F(ReportJobTest, ServerDownKeepsTheFileAndLogsTheCurlError)
{
    const QString url = closedLoopbackUrl();
    postReport(url, {{"k", "v"}});
    waitForDelivery();

    EXPECT_EQ(fileBytes(spoolPath()), QByteArray("k=v"));
    EXPECT_EQ(m_log.count("[Report] 2 report failed!!!, curl error code: 7"), 1);
}

TEST_F(ReportJobTest, SpoolFileHoldsExactlyTheBodyBeforeTheJobRuns)
{
    KestDeviceReportPrivate job(m_server.url(), m_spool.path(), kFileName);
    job.buildPostFields({{"v", QString::fromUtf8("\xC3\xA9")}, {"a", "1"}});

    EXPECT_EQ(fileBytes(spoolPath()), QByteArray("a=1&v=%C3%A9"));
    EXPECT_EQ(filesBelow(m_spool.path()), QStringList{kFileName}) << "no temporary is left";
}

TEST_F(ReportJobTest, MissingSpoolDirectoryIsCreatedWithEveryLevel)
{
    const QString nested = m_spool.filePath("a/b/c");
    m_server.setStatus(500);
    postReport(m_server.url(), {{"k", "v"}}, nested);
    waitForDelivery();
    EXPECT_EQ(fileBytes(nested + "/" + kFileName), QByteArray("k=v"));
}

// A spool that cannot hold the report: one line names the report and says why, the start line
// names it without a path where no file is, and it is posted once from memory.
TEST_F(ReportJobTest, UnwritableSpoolIsSaidAndStillPosts)
{
    const QString plainFile = m_spool.filePath("plain-file");
    writeFile(plainFile, "x");
    const QString readOnly = m_spool.filePath("read-only");
    ASSERT_TRUE(QDir().mkpath(readOnly));
    ASSERT_EQ(::chmod(readOnly.toLocal8Bit().constData(), 0500), 0);
    const bool readOnlyHolds = ::access(readOnly.toLocal8Bit().constData(), W_OK) != 0;
    const struct
    {
        QString reportDir;
        const char* reason;
    } cases[] = {
#if defined(Q_OS_WIN)
        // The folder cannot be opened: Windows says so in its own words.
        {plainFile, "Path not found."},
#else
        {plainFile, "Not a directory"},
#endif
        {plainFile + "/below", "Not a directory"},
        {readOnly, "Permission denied"},
    };
    for (const auto& c : cases) {
        if (c.reportDir == readOnly && !readOnlyHolds) {
            std::printf("skipped the read-only folder: this user writes to it all the same\n");
            continue;
        }
        m_log.clear();
        postReport(m_server.url(), {{"k", "v"}}, c.reportDir);
        waitForDelivery();

        const std::string path
            = QDir::toNativeSeparators(c.reportDir + "/" + kFileName).toStdString();
        EXPECT_EQ(m_server.takeRequests().size(), 1u) << c.reason;
        EXPECT_EQ(m_log.lines(), (std::vector<std::string>{
                                     "[Report] 2 cannot keep report " + path + ": " + c.reason,
                                     "[Report] 1 start report from memory "
                                     "{00000000-0000-4000-8000-000000000001}.report",
                                     "[Report] 1 report url is " + m_server.url().toStdString(),
                                     "[Report] 1 report OK!!!"}))
            << c.reason;
    }
    ::chmod(readOnly.toLocal8Bit().constData(), 0700);
    EXPECT_EQ(filesBelow(m_spool.path()), QStringList{"plain-file"}) << "nothing half-written";
}

TEST_F(ReportJobTest, EmptyReportDirectoryPostsWithoutAnySpoolFile)
{
    {
        ScopedCurrentDirectory inSpool(m_spool.path());
        ASSERT_TRUE(inSpool.entered());
        postReport(m_server.url(), {{"k", "v"}}, QStringLiteral(""));
        waitForDelivery();
    }

    EXPECT_EQ(m_server.bodies(), std::vector<std::string>{"k=v"});
    EXPECT_TRUE(QDir(m_spool.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_FALSE(QFile::exists(QDir::rootPath() + kFileName));
    EXPECT_EQ(m_log.lines().front(), "[Report] 1 start report ");
}

TEST_F(ReportJobTest, ReplayPostsTheFileByteForByteEvenWithANul)
{
    const QByteArray content("a=1\0b=2", 7);
    writeFile(spoolPath(), content);
    replayFile(m_server.url());
    waitForDelivery();

    ASSERT_EQ(m_server.bodies().size(), 1u);
    EXPECT_EQ(m_server.bodies().front(), std::string("a=1\0b=2", 7));
    EXPECT_FALSE(QFile::exists(spoolPath()));
}

// What a replay finds in a spool file: a whole report is posted; one whose name carries a check
// that its bytes fail (another program cut it short, or a power cut left the name on blocks
// never written) is never posted as a shorter report; an empty file is removed. Files named as
// earlier versions name them carry no check and are posted as they are.
TEST_F(ReportJobTest, ReplayedFileIsPostedOnlyWhole)
{
    const QByteArray report("pid=1451&run=d4b&seq=2&type=field");
    // CRC-32 e1255fe3, 33 bytes, version 8.
    const QString checked = QStringLiteral("{e1255fe3-0021-8000-9234-56789abcdef0}.report");
    const struct
    {
        const char* what;
        QString name;
        QByteArray content;
        bool posted;
        const char* line; // after the file's path; empty when no failure line
    } cases[] = {
        {"whole", checked, report, true, ""},
        {"cut to half", checked, report.left(16), false,
         " is cut short or damaged (16 bytes do not match its name's check): removed, not posted"},
        {"zeros of its length", checked, QByteArray(33, '\0'), false,
         " is cut short or damaged (33 bytes do not match its name's check): removed, not "
         "posted"},
        {"an earlier version's name", kFileName, report.left(16), true, ""},
        {"empty", checked, QByteArray(), false, " is empty: removed"},
        {"empty, an earlier version's name", kFileName, QByteArray(), false, " is empty: removed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_log.clear();
        const size_t before = m_server.bodies().size();
        writeFile(spoolPath(c.name), c.content);
        replayFile(m_server.url(), c.name);
        waitForDelivery();

        const std::vector<std::string> bodies = m_server.bodies();
        EXPECT_EQ(bodies.size(), before + (c.posted ? 1 : 0));
        if (c.posted && bodies.size() > before) {
            EXPECT_EQ(bodies.back(), c.content.toStdString());
        }
        EXPECT_FALSE(QFile::exists(spoolPath(c.name)));
        const std::string path = QDir::toNativeSeparators(spoolPath(c.name)).toStdString();
        if (*c.line) {
            EXPECT_EQ(m_log.lines(),
                      std::vector<std::string>{"[Report] 2 report " + path + c.line});
        }
    }
}

// A new report whose file is gone before its job runs (the spool folder deleted under the
// host) still has its body: the folder is made again and the report written again, both said.
// A replayed one has only its file, and says it is gone.
TEST_F(ReportJobTest, VanishedSpoolIsMadeAgainAndSaid)
{
    const QString folder = m_spool.filePath("reports");
    auto* fresh = new KestDeviceReportPrivate(m_server.url(), folder, QString());
    fresh->buildPostFields({{"k", "v"}});
    const QStringList written = spoolFiles(folder);
    ASSERT_EQ(written.size(), 1);
    auto* replayed = new KestDeviceReportPrivate(m_server.url(), folder, kFileName);
    writeFile(QDir(folder).filePath(kFileName), "old=1");
    replayed->loadPostFields();
    ASSERT_TRUE(QDir(folder).removeRecursively());

    QThreadPool::globalInstance()->start(fresh, 0);
    waitForDelivery();
    QThreadPool::globalInstance()->start(replayed, 0);
    waitForDelivery();

    EXPECT_EQ(m_server.bodies(), std::vector<std::string>{"k=v"});
    const std::string native = QDir::toNativeSeparators(folder).toStdString();
    const std::string freshPath
        = QDir::toNativeSeparators(QDir(folder).filePath(written.front())).toStdString();
    const std::string replayedPath
        = QDir::toNativeSeparators(QDir(folder).filePath(kFileName)).toStdString();
    for (const std::string& line : std::vector<std::string>{
             "[Report] 2 the spool folder " + native + " was gone: made it again",
             "[Report] 2 report " + freshPath + " was gone from the spool: written again",
             "[Report] 1 report OK!!!",
             "[Report] 2 report " + replayedPath
                 + " is gone from the spool (removed by another program or process): not posted"})
        EXPECT_EQ(m_log.count(line), 1) << line;
    EXPECT_TRUE(spoolFiles(folder).isEmpty());
}

// A host that turns reporting off and removes the spool folder purges what waits there: a job
// made before finds its file gone and neither writes it again nor posts it.
TEST_F(ReportJobTest, SpoolPurgedAfterReportingWentOffStaysPurged)
{
    const QString folder = m_spool.filePath("reports");
    auto* fresh = new KestDeviceReportPrivate(m_server.url(), folder, QString());
    fresh->buildPostFields({{"k", "v"}});
    const QStringList written = spoolFiles(folder);
    ASSERT_EQ(written.size(), 1);
    OrbelDelivery::DeliveryQueue::retarget(QString());
    ASSERT_TRUE(QDir(folder).removeRecursively());

    QThreadPool::globalInstance()->start(fresh, 0);
    waitForDelivery();
    OrbelDelivery::DeliveryQueue::retarget(m_server.url());

    EXPECT_TRUE(m_server.bodies().empty());
    EXPECT_FALSE(QDir(folder).exists());
    const std::string path
        = QDir::toNativeSeparators(QDir(folder).filePath(written.front())).toStdString();
    EXPECT_EQ(m_log.count("[Report] 2 report " + path
                          + " was gone from the spool and reporting is off: not kept again"),
              1);
}

#if !defined(Q_OS_WIN) // permissions the POSIX way
// A file that cannot be opened stays, said; a delivered report whose folder is read-only is
// said too, since the next start posts it again.
TEST_F(ReportJobTest, UnreadableAndUnremovableFilesAreSaid)
{
    const QString unreadable = spoolPath(QStringLiteral("unreadable.report"));
    writeFile(unreadable, "u=1");
    ASSERT_EQ(::chmod(QFile::encodeName(unreadable).constData(), 0), 0);
    if (::access(QFile::encodeName(unreadable).constData(), R_OK) == 0) {
        std::printf("skipped: this user reads every file\n");
        return;
    }
    replayFile(m_server.url(), QStringLiteral("unreadable.report"));
    waitForDelivery();
    EXPECT_TRUE(m_server.bodies().empty());
    EXPECT_EQ(m_log.lines(), std::vector<std::string>{"[Report] 2 report "
                                                      + QFile::encodeName(unreadable).toStdString()
                                                      + " cannot be opened: kept, not posted"});
    ASSERT_TRUE(QFile::remove(unreadable));

    m_log.clear();
    writeFile(spoolPath(), "r=1");
    ASSERT_EQ(::chmod(QFile::encodeName(m_spool.path()).constData(), 0500), 0);
    replayFile(m_server.url());
    waitForDelivery();
    ::chmod(QFile::encodeName(m_spool.path()).constData(), 0700);
    EXPECT_EQ(m_server.bodies(), std::vector<std::string>{"r=1"});
    EXPECT_TRUE(QFile::exists(spoolPath()));
    EXPECT_EQ(m_log.count("[Report] 2 report " + QFile::encodeName(spoolPath()).toStdString()
                          + " was delivered but its file cannot be removed (Permission denied): "
                            "the next start posts it again"),
              1);
}
#endif

// With the server refusing every report, each write past the bound (files, or bytes counted in
// 4 KiB blocks) removes the oldest, so the folder never holds more; one line says it.
TEST_F(ReportJobTest, SpoolBoundHoldsAtEveryWrite)
{
    const struct
    {
        const char* what;
        int maxFiles;
        qint64 maxBytes;
        int kept;
    } cases[] = {
        {"files", 5, 1 << 30, 5},
        {"bytes", 10000, qint64{3} * 4096, 3},
    };
    m_server.setStatus(500);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir spool;
        OrbelDelivery::SpoolLimits limits;
        limits.maxFiles = c.maxFiles;
        limits.maxBytes = c.maxBytes;
        OrbelDelivery::SpoolBound::setLimits(limits);
        m_log.clear();
        constexpr int kReports = 8;
        for (int i = 0; i < kReports; ++i) {
            auto* job = new KestDeviceReportPrivate(m_server.url(), spool.path(), QString());
            job->buildPostFields({{"n", QString::number(i)}});
            EXPECT_LE(spoolFiles(spool.path()).size(), c.kept) << "after report " << i;
            QThreadPool::globalInstance()->start(job, 0);
            waitForDelivery();
        }
        OrbelDelivery::SpoolBound::setLimits(OrbelDelivery::SpoolLimits());

        QStringList left;
        for (const QString& name : spoolFiles(spool.path()))
            left.append(QString::fromLatin1(fileBytes(QDir(spool.path()).filePath(name))));
        left.sort();
        QStringList newest;
        for (int i = kReports - c.kept; i < kReports; ++i)
            newest.append(QStringLiteral("n=") + QString::number(i));
        EXPECT_EQ(left, newest);
        const std::string line = "[Report] 2 removed the 1 oldest reports from "
                                 + QDir::toNativeSeparators(spool.path()).toStdString()
                                 + ": the spool keeps at most " + std::to_string(c.maxFiles)
                                 + " reports and " + std::to_string(c.maxBytes >> 20) + " MB";
        // The first removal is said at once; later ones within the minute wait for the next line.
        EXPECT_EQ(m_log.count(line), 1) << line;
    }
    OrbelDelivery::SpoolBound::forgetAll();
}

// A replay's listing starts the count. A spool far past its bound goes down by at most 16 of its
// oldest per write, so no write pays for the whole backlog, which the replay's own trim removes.
TEST_F(ReportJobTest, SpoolBoundCountsFromAReplaysListing)
{
    OrbelDelivery::SpoolLimits limits;
    limits.maxFiles = 3;
    OrbelDelivery::SpoolBound::setLimits(limits);
    constexpr int kBacklog = 20;
    for (int i = 0; i < kBacklog; ++i) {
        const QString path
            = spoolPath(QStringLiteral("old%1.report").arg(i, 2, 10, QLatin1Char('0')));
        writeFile(path, "old=" + QByteArray::number(i));
        ASSERT_TRUE(setModifiedSecondsAgo(path, qint64{100} * (i + 1))); // old19 the oldest
    }
    OrbelDelivery::SpoolBound::listed(
        m_spool.path(), OrbelDelivery::Spool(m_spool.path()).listing(QStringLiteral("*.report")));
    m_server.setStatus(500);
    const auto newReport = [this](const QString& value) {
        auto* job = new KestDeviceReportPrivate(m_server.url(), m_spool.path(), QString());
        job->buildPostFields({{"new", value}});
        QThreadPool::globalInstance()->start(job, 0);
        waitForDelivery();
    };
    const auto bodiesLeft = [this] {
        QStringList bodies;
        for (const QString& name : spoolFiles(m_spool.path()))
            bodies.append(QString::fromLatin1(fileBytes(spoolPath(name))));
        bodies.sort();
        return bodies;
    };

    newReport(QStringLiteral("1"));
    EXPECT_EQ(bodiesLeft(), (QStringList{"new=1", "old=0", "old=1", "old=2", "old=3"}));
    newReport(QStringLiteral("2"));
    EXPECT_EQ(bodiesLeft(), (QStringList{"new=1", "new=2", "old=0"}));
    OrbelDelivery::SpoolBound::setLimits(OrbelDelivery::SpoolLimits());
    OrbelDelivery::SpoolBound::forgetAll();
}

TEST_F(ReportJobTest, CredentialsInTheUrlAreUsedButNeverLogged)
{
    const QString url
        = QStringLiteral("http://user:secret@127.0.0.1:%1/report").arg(m_server.port());
    postReport(url, {{"k", "v"}});
    waitForDelivery();

    const std::vector<RecordedRequest> requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& headers = requests.front().headers;
    ASSERT_EQ(headers.count("Authorization"), 1u);
    EXPECT_EQ(headers.find("Authorization")->second, "Basic dXNlcjpzZWNyZXQ=");
    EXPECT_EQ(m_log.lines().at(1), "[Report] 1 report url is http://user:***@127.0.0.1:"
                                       + std::to_string(m_server.port()) + "/report");
    for (const std::string& line : m_log.lines())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

#if !defined(Q_OS_WIN) // no /dev/full and no POSIX signals there
// With stdout unusable, a reply written there fails the transfer with a write error, and a
// delivered report would be kept and posted again.
TEST_F(ReportJobTest, ReplyBodyNeverReachesStdout)
{
    m_server.setResponseBody(std::string(size_t{256} * 1024, 'r'));
    std::fflush(stdout);
    const int savedStdout = ::dup(STDOUT_FILENO);
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ::dup2(full, STDOUT_FILENO);
    postReport(m_server.url(), {{"k", "v"}});
    waitForDelivery();
    std::fflush(stdout);
    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);
    ::close(full);

    EXPECT_EQ(m_log.count("[Report] 1 report OK!!!"), 1);
    EXPECT_FALSE(QFile::exists(spoolPath()));
}

std::atomic<bool> g_sigpipeSeen{false};
void noteSigpipe(int)
{
    g_sigpipeSeen = true;
}

// Transfers run on many threads at once; libcurl's signal handling must stay away from the
// process-wide dispositions that the host owns.
TEST_F(ReportJobTest, TransfersLeaveTheHostsSignalHandlersAlone)
{
    struct sigaction hostAction
    {
    };
    hostAction.sa_handler = &noteSigpipe;
    sigemptyset(&hostAction.sa_mask);
    struct sigaction previous
    {
    };
    ASSERT_EQ(::sigaction(SIGPIPE, &hostAction, &previous), 0);

    m_server.setDelayMs(300);
    for (int i = 0; i < 10; ++i) {
        auto* job = new KestDeviceReportPrivate(m_server.url(), m_spool.path(),
                                                QStringLiteral("job%1.report").arg(i));
        job->buildPostFields({{"k", QString::number(i)}});
        QThreadPool::globalInstance()->start(job, 0);
    }
    bool handlerReplaced = false;
    while (!QThreadPool::globalInstance()->waitForDone(1)) {
        struct sigaction current
        {
        };
        ::sigaction(SIGPIPE, nullptr, &current);
        handlerReplaced = handlerReplaced || current.sa_handler != &noteSigpipe;
    }
    ::sigaction(SIGPIPE, &previous, nullptr);

    EXPECT_EQ(m_server.requests().size(), 10u);
    EXPECT_FALSE(handlerReplaced);
}
#endif

// Jobs on the same pool thread reuse its open connection instead of connecting anew.
TEST_F(ReportJobTest, ConnectionsAreReusedAcrossJobs)
{
    LoopbackServer keepAliveServer(LoopbackServer::KeepAlive::On);
    QThreadPool::globalInstance()->setMaxThreadCount(10); // as the reporter sets it
    constexpr int kReports = 40;
    for (int i = 0; i < kReports; ++i) {
        auto* job = new KestDeviceReportPrivate(keepAliveServer.url(), m_spool.path(),
                                                QStringLiteral("reuse%1.report").arg(i));
        job->buildPostFields({{"n", QString::number(i)}});
        QThreadPool::globalInstance()->start(job, 0);
    }
    waitForDelivery();

    const std::vector<RecordedRequest> requests = keepAliveServer.requests();
    ASSERT_EQ(requests.size(), size_t(kReports));
    std::set<int> connections;
    for (const RecordedRequest& request : requests)
        connections.insert(request.remotePort);
    EXPECT_LE(connections.size(), 10u) << "at most one connection per pool thread";
    EXPECT_EQ(m_log.count("[Report] 1 report OK!!!"), kReports);
}

// A server that stores each key once must see one key for every post of one report: the first
// that failed, its replay, and libcurl's resend of a request on a fresh connection after the
// server dropped the kept-alive one having read it (it may well have stored it).
TEST_F(ReportJobTest, OneKeyForAFailedPostItsReplayAndLibcurlsResend)
{
    const std::string kKey = "\"00000000-0000-4000-8000-000000000001\"";
    m_server.setStatus(500);
    postReport(m_server.url(), {{"k", "v"}});
    waitForDelivery();
    m_server.setStatus(200);
    replayFile(m_server.url());
    waitForDelivery();
    const std::vector<RecordedRequest> posted = m_server.requests();
    ASSERT_EQ(posted.size(), 2u);
    for (const RecordedRequest& request : posted) {
        ASSERT_EQ(request.headers.count("Idempotency-Key"), 1u);
        EXPECT_EQ(request.headers.find("Idempotency-Key")->second, kKey);
    }

    // Both jobs run on this thread, so the second is sent on the connection the first opened.
    RawSocketServer dropping(RawSocketServer::Behaviour::DropSecondRequest);
    const QString opener = QStringLiteral("{00000000-0000-4000-8000-000000000002}.report");
    writeFile(spoolPath(opener), "first=1");
    writeFile(spoolPath(), "k=v");
    for (const QString& name : {opener, kFileName}) {
        KestDeviceReportPrivate job(dropping.url(), m_spool.path(), name);
        job.loadPostFields();
        job.run();
    }
    const std::vector<std::string> raw = dropping.requests();
    ASSERT_EQ(raw.size(), 3u) << "the opener, the dropped post, and its resend";
    EXPECT_NE(raw[1].find("\r\nIdempotency-Key: " + kKey + "\r\n"), std::string::npos) << raw[1];
    EXPECT_EQ(raw[2], raw[1]) << "the resend is byte-identical";
    EXPECT_TRUE(spoolFiles(m_spool.path()).isEmpty());
}

// A file named otherwise than the library names files gets a key of its name and content,
// a name-based UUID in the namespace 46752a09-d21a-40a4-b38c-feae1de41c42.
TEST(IdempotencyKey, UuidOfTheNameOrOfANameAndContent)
{
    EXPECT_EQ(OrbelDelivery::idempotencyKey("{0F8FAD5B-D9CB-469F-A165-70867728950E}.report", "k=v"),
              "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(
        OrbelDelivery::idempotencyKey("{0f8fad5b-d9cb-469f-a165-70867728950e}.report", "other"),
        "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(OrbelDelivery::idempotencyKey("0.report", "k=v"),
              "c343bc63-baa4-55cb-beee-287033667f10");
    EXPECT_NE(OrbelDelivery::idempotencyKey("0.report", "k=w"),
              OrbelDelivery::idempotencyKey("0.report", "k=v"));
}

TEST_F(ReportJobTest, OneJobAtATimeMayClaimASpoolFile)
{
    KestDeviceReportPrivate first(m_server.url(), m_spool.path(), kFileName);
    EXPECT_TRUE(first.claimSpoolFile());
    {
        KestDeviceReportPrivate second(m_server.url(), m_spool.path(), kFileName);
        EXPECT_FALSE(second.claimSpoolFile());
        KestDeviceReportPrivate other(m_server.url(), m_spool.path(), "other.report");
        EXPECT_TRUE(other.claimSpoolFile());
    }
    // The claim ends with the job that holds it.
    auto* holder = new KestDeviceReportPrivate(m_server.url(), m_spool.path(), "held.report");
    EXPECT_TRUE(holder->claimSpoolFile());
    delete holder;
    KestDeviceReportPrivate next(m_server.url(), m_spool.path(), "held.report");
    EXPECT_TRUE(next.claimSpoolFile());
}

// A proxy that wants other credentials refuses the tunnel for an HTTPS report: the line after the
// failure's says so, with its status, and holds neither password.
TEST_F(ReportJobTest, AProxysRefusalIsNamedWithoutItsCredentials)
{
    RawSocketServer proxy(RawSocketServer::Behaviour::ProxyRefusesCredentials);
    const QByteArray proxyUrl
        = "http://puser:psecret@" + proxy.url().mid(7).section(QLatin1Char('/'), 0, 0).toUtf8();
    qputenv("https_proxy", proxyUrl);
    postReport(QStringLiteral("https://user:secret@orbel-upstream.invalid/report"), {{"k", "v"}});
    waitForDelivery();
    qunsetenv("https_proxy");

    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests().front().rfind("CONNECT orbel-upstream.invalid:443 ", 0), 0u);
    const std::vector<std::string> lines = m_log.lines();
    const std::vector<std::string> failure(lines.end() - 2, lines.end());
    const std::vector<std::string> expected = {
        "[Report] 2 report failed!!!, curl error code: 56",
        "[Report] 2 report failure reason: CONNECT tunnel failed, response 407; proxy status 407"};
    EXPECT_EQ(failure, expected);
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(fileBytes(spoolPath()), "k=v");
}

// libcurl's words may quote a URL or a proxy's address: no password in them reaches the log.
TEST(UrlForLog, FailureTextsHideEveryPassword)
{
    const QString url = QStringLiteral("http://user:s3cr%40t@host/p");
    const std::vector<std::pair<QString, QString>> cases = {
        {"Could not resolve host: host", "Could not resolve host: host"},
        {"Unsupported proxy syntax in 'pu:psecret@proxy:3128'",
         "Unsupported proxy syntax in 'pu:***@proxy:3128'"},
        {"Could not resolve proxy: http://pu:psecret@proxy",
         "Could not resolve proxy: http://pu:***@proxy"},
        {"bad URL http://user:s3cr%40t@host/p", "bad URL http://user:***@host/p"},
        {"password s3cr@t decoded", "password *** decoded"},
        {"mail to someone@example.org", "mail to someone@example.org"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OrbelDelivery::textForLog(c.first, url), c.second) << c.first.toStdString();
}

// The url line of the log: what is posted to, with only the password libcurl would send hidden.
TEST(UrlForLog, HidesOnlyThePassword)
{
    const std::vector<std::pair<QString, QString>> cases = {
        {"http://user:secret@host/p", "http://user:***@host/p"},
        {"https://user:s3cr%40t@host:8443/r?x=1", "https://user:***@host:8443/r?x=1"},
        {"http://u:p@ss@host/", "http://u:***@host/"},
        {"https://user@host/p", "https://user@host/p"},
        {"http://127.0.0.1:8080/report", "http://127.0.0.1:8080/report"},
        {"http://host/p?next=a:b@c", "http://host/p?next=a:b@c"},
        {"http://host#a:b@c", "http://host#a:b@c"},
        {"not a url", "not a url"},
        // Without a scheme libcurl guesses one; a "://" later on does not end a scheme.
        {"u:secret@host:8080/report?next=http://x/y", "u:***@host:8080/report?next=http://x/y"},
        {"host:8080/report?next=http://a:b@c/", "host:8080/report?next=http://a:b@c/"},
        {"u:secret@host/p#http://x:y@z", "u:***@host/p#http://x:y@z"},
        {"http://user:@host/", "http://user:***@host/"},
        {"http://:secret@host/", "http://:***@host/"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OrbelDelivery::urlForLog(c.first), c.second) << c.first.toStdString();
}

} // namespace
