// Hosts that drain their spool over HTTPS and then end, each way a process ends, with
// transfers under way or just finished: the end of the process must not crash in the TLS
// library's clean-up, which runs from exit() beside the pool threads' connection caches.
// On Windows (under Wine) the TLS library is Schannel and the server a Linux one beside the run
// (tests/windows/schannel-peer.sh), since the test's own HTTPS server needs OpenSSL.
#include "support/HostQuit.h"
#include "support/LoopbackServer.h"
#include "support/SoakRunner.h"
#include "support/TestSupport.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <tuple>

namespace {

constexpr int kReports = 20;

#if defined(Q_OS_WIN)
// Wine shows the Unix root as drive Z:.
QString peerFile(const char* name)
{
    return QStringLiteral("Z:") + QString::fromUtf8(SCHANNEL_PEER_DIR) + QLatin1Char('/')
           + QString::fromLatin1(name);
}

// The peer's recording server, shared by every run: each run posts ids of its own.
class ServerCertificate
{
public:
    bool ok() const { return QFile::exists(peerFile("recording.port")); }
    std::string cert() const { return peerFile("stored-ca.pem").toStdString(); }
    QString url() const
    {
        const QByteArray port = fileBytes(peerFile("recording.port")).trimmed();
        return QStringLiteral("https://localhost:%1/report").arg(QString::fromLatin1(port));
    }
};

std::atomic<int> g_nextRun{0};

// The bodies the recording server received for ids from @p first on.
std::set<QByteArray> receivedFrom(int first)
{
    std::set<QByteArray> bodies;
    for (const QByteArray& line : fileBytes(peerFile("recording.bodies")).split('\n')) {
        const int id = line.startsWith("id=") ? line.mid(3, line.indexOf('&') - 3).toInt() : -1;
        if (id >= first && id < first + kReports)
            bodies.insert(line);
    }
    return bodies;
}
#else
bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A self-signed certificate for 127.0.0.1, which the host trusts as its only CA.
class ServerCertificate
{
public:
    ServerCertificate()
    {
        m_ok = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                   " -addext subjectAltName=IP:127.0.0.1 -keyout "
                   + key() + " -out " + cert());
    }

    bool ok() const { return m_ok; }
    std::string cert() const { return m_dir.path().toStdString() + "/cert.pem"; }
    std::string key() const { return m_dir.path().toStdString() + "/key.pem"; }

private:
    QTemporaryDir m_dir;
    bool m_ok = false;
};
#endif

// One host run against a server of its own; a crash shows as a signal or a failed status.
SoakRun runHost(const ServerCertificate& certificate, const char* how, const char* when)
{
    SoakRun outcome;
#if defined(Q_OS_WIN)
    const int first = 100 * g_nextRun++;
    const QString url = certificate.url();
#else
    const int first = 0;
    LoopbackServer server(LoopbackServer::KeepAlive::On, certificate.cert(), certificate.key());
    const QString url = server.url();
#endif
    QTemporaryDir spool;
    const QString pad(200, QLatin1Char('x'));
    for (int id = first; id < first + kReports; ++id) {
        writeFile(QDir(spool.path()).filePath(QStringLiteral("%1.report").arg(id)),
                  QStringLiteral("id=%1&pad=%2").arg(id).arg(pad).toLatin1());
    }
    QProcess host;
    host.start(QStringLiteral(TLS_EXIT_CHILD),
               {QString::fromLatin1(how), QString::fromLatin1(when), url, spool.path(),
                QString::fromStdString(certificate.cert())});
    if (!host.waitForFinished(60000)) {
        host.kill();
        host.waitForFinished();
        outcome.failure = "did not end within a minute";
        return outcome;
    }
    outcome.clean = host.exitStatus() == QProcess::NormalExit && host.exitCode() == 0;
    outcome.crashed = host.exitStatus() == QProcess::CrashExit;
    if (!outcome.clean) {
        if (outcome.crashed)
            outcome.failure = "crashed";
        else if (host.exitCode() == 4)
            outcome.failure = "OpenSSL was cleaned up while exiting";
        else
            outcome.failure = "exit status " + std::to_string(host.exitCode());
        // What the host said last, a sanitizer's report among it.
        outcome.failure += "\n" + host.readAllStandardError().right(20000).toStdString();
    }
#if defined(Q_OS_WIN)
    const std::set<QByteArray> received = receivedFrom(first);
    outcome.posted = static_cast<int>(received.size());
#else
    server.stop();
    std::set<QByteArray> received;
    for (const std::string& body : server.bodies())
        received.insert(QByteArray::fromStdString(body));
    outcome.posted = server.requestCount();
#endif
    outcome.countReports(reportFates(received, spool.path()), first, kReports);
    return outcome;
}

class TlsExitTest : public ::testing::TestWithParam<std::tuple<const char*, const char*>>
{
protected:
    static void SetUpTestSuite() { s_certificate = new ServerCertificate; }
    static void TearDownTestSuite()
    {
        delete s_certificate;
        s_certificate = nullptr;
    }

    static ServerCertificate* s_certificate;
};

ServerCertificate* TlsExitTest::s_certificate = nullptr;

// Several hosts at once, so that the machine is busy and the threads' timing varies.
TEST_P(TlsExitTest, EndsWithoutCrashing)
{
#if defined(Q_OS_WIN)
    ASSERT_TRUE(s_certificate->ok()) << "schannel-peer.sh's recording server is not running";
#else
    if (!s_certificate->ok())
        GTEST_SKIP() << "openssl could not make the test certificate";
#endif
    const char* how = std::get<0>(GetParam());
    const char* when = std::get<1>(GetParam());
    const SoakTally tally
        = runSoak(soakRuns(), 6, [how, when](int) { return runHost(*s_certificate, how, when); });

    for (const SoakFailure& failure : tally.failures)
        ADD_FAILURE() << "run " << failure.run << ": " << failure.text;
    EXPECT_EQ(tally.lost, 0);
    EXPECT_EQ(tally.corrupt, 0);
    std::printf("%s, %s: %d runs, %d crashes, %d other unclean ends, %d reports lost, %d posted\n",
                how, when, tally.runs, tally.crashes, tally.unclean - tally.crashes, tally.lost,
                tally.posted);
    RecordProperty("crashes", tally.crashes);
}

INSTANTIATE_TEST_SUITE_P(EachEnd, TlsExitTest,
                         ::testing::Combine(::testing::Values("application", "return", "exit"),
                                            ::testing::Values("in-flight", "delivered", "waited")),
                         [](const ::testing::TestParamInfo<TlsExitTest::ParamType>& param) {
                             std::string name = std::string(std::get<0>(param.param)) + "_"
                                                + std::get<1>(param.param);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
