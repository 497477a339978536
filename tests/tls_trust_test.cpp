// Server certificates are judged as libcurl judges them, now that every connection shares one
// certificate store: a real HTTPS server on 127.0.0.1 presents certificates made at test time
// by openssl, signed by a CA of the test's own.
#include "delivery/CurlGlobal.h"
#include "delivery/KestDeviceReportPrivate.h"
#include "delivery/TestCertificateAuthority.h"
#include "delivery/Transport.h"

#include "support/LoopbackServer.h"
#include "support/TestSupport.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A test CA and server certificates it signed, in a directory that lives for the whole suite.
class Certificates
{
public:
    Certificates()
    {
        m_ok = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=OrbelTestCA"
                   " -keyout "
                   + path("ca.key") + " -out " + path("ca.pem"))
               && sign("good", "IP:127.0.0.1", 1) && sign("expired", "IP:127.0.0.1", -1)
               && sign("elsewhere", "DNS:elsewhere.invalid", 1);
    }

    bool ok() const { return m_ok; }
    std::string path(const std::string& name) const
    {
        return m_dir.path().toStdString() + "/" + name;
    }
    std::string cert(const std::string& name) const { return path(name + ".pem"); }
    std::string key(const std::string& name) const { return path(name + ".key"); }

    /** A new file holding the system's bundle followed by the test CA, as a host's would. */
    std::string bundleWithTestCa(const std::string& name) const
    {
        QFile out(QString::fromStdString(path(name)));
        if (!out.open(QIODevice::WriteOnly))
            return std::string();
        out.write(fileBytes(QString::fromLatin1(kSystemBundle)));
        out.write("\n");
        out.write(fileBytes(QString::fromStdString(cert("ca"))));
        return path(name);
    }

private:
    // A negative number of days makes a certificate that expired at the moment it was made.
    bool sign(const std::string& name, const std::string& altName, int days)
    {
        const std::string extensions = path(name + ".ext");
        writeFile(QString::fromStdString(extensions),
                  QByteArray::fromStdString("subjectAltName=" + altName + "\n"));
        return run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + key(name)
                   + " -out " + path(name + ".csr"))
               && run("openssl x509 -req -in " + path(name + ".csr") + " -CA " + cert("ca")
                      + " -CAkey " + path("ca.key") + " -CAcreateserial -days "
                      + std::to_string(days) + " -extfile " + extensions + " -out " + cert(name));
    }

    QTemporaryDir m_dir;
    bool m_ok = false;
};

size_t discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// What libcurl alone makes of the same server with its default settings, @p caFile replacing
// its bundle when given: the judgement the transport must keep.
CURLcode plainLibcurl(const QString& url, const std::string& caFile)
{
    CURL* curl = curl_easy_init();
    const QByteArray address = url.toUtf8();
    curl_easy_setopt(curl, CURLOPT_URL, address.constData());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "a=1");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    if (!caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return code;
}

OrbelDelivery::TransferResult post(const QString& url)
{
    OrbelDelivery::TransferRequest request;
    request.url = url;
    request.body = "a=1";
    return OrbelDelivery::postReport(request);
}

class TlsTrustTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_certificates = new Certificates; }
    static void TearDownTestSuite()
    {
        delete s_certificates;
        s_certificates = nullptr;
    }

    void SetUp() override
    {
        if (!s_certificates->ok())
            GTEST_SKIP() << "openssl could not make the test certificates";
        OrbelDelivery::ensureCurlGlobalInit();
    }

    void TearDown() override { OrbelDelivery::trustOnlyCaFileForTesting(QByteArray()); }

    static const Certificates& certificates() { return *s_certificates; }

private:
    static Certificates* s_certificates;
};

Certificates* TlsTrustTest::s_certificates = nullptr;

// Each case has a server of its own, so that no connection or TLS session of an earlier case,
// made under another trust, is reused.
TEST_F(TlsTrustTest, CertificatesAreJudgedAsLibcurlJudgesThem)
{
    const std::string bundle = certificates().bundleWithTestCa("judged-bundle.pem");
    const struct
    {
        const char* what;
        const char* certificate;
        std::string trust; // empty: libcurl's default bundle
        CURLcode expected;
    } cases[] = {
        {"trusted", "good", bundle, CURLE_OK},
        {"signed by a CA the system does not trust", "good", "", CURLE_PEER_FAILED_VERIFICATION},
        {"expired", "expired", bundle, CURLE_PEER_FAILED_VERIFICATION},
        {"made for another host", "elsewhere", bundle, CURLE_PEER_FAILED_VERIFICATION},
        {"trusted, but the bundle is missing", "good", certificates().path("missing.pem"),
         CURLE_SSL_CACERT_BADFILE},
    };
    for (const auto& c : cases) {
        LoopbackServer server(LoopbackServer::KeepAlive::Off, certificates().cert(c.certificate),
                              certificates().key(c.certificate));
        OrbelDelivery::trustOnlyCaFileForTesting(QByteArray::fromStdString(c.trust));
        const OrbelDelivery::TransferResult result = post(server.url());
        EXPECT_EQ(result.errorCode, static_cast<int>(c.expected)) << c.what;
        EXPECT_EQ(result.delivered(), c.expected == CURLE_OK) << c.what;
        EXPECT_EQ(server.requestCount(), c.expected == CURLE_OK ? 1 : 0) << c.what;
        EXPECT_EQ(plainLibcurl(server.url(), c.trust), c.expected) << c.what << ", libcurl alone";
    }
}

// libcurl gives the same number for every refused certificate; the line after the failure's
// names the cause.
TEST_F(TlsTrustTest, TheFailureLinesNameWhyACertificateWasRefused)
{
    const std::string bundle = certificates().bundleWithTestCa("named-bundle.pem");
    const struct
    {
        const char* certificate;
        std::string trust; // empty: libcurl's default bundle, without the test CA
        const char* reason;
    } cases[] = {
        {"expired", bundle,
         "[Report] 2 report failure reason: SSL certificate problem: certificate has expired; "
         "certificate verify result 10"},
        {"elsewhere", bundle,
         "[Report] 2 report failure reason: SSL: no alternative certificate subject name matches "
         "target host name '127.0.0.1'; certificate verify result 1"},
        {"good", "",
         "[Report] 2 report failure reason: SSL certificate problem: unable to get local issuer "
         "certificate; certificate verify result 20"},
    };
    for (const auto& c : cases) {
        LoopbackServer server(LoopbackServer::KeepAlive::Off, certificates().cert(c.certificate),
                              certificates().key(c.certificate));
        OrbelDelivery::trustOnlyCaFileForTesting(QByteArray::fromStdString(c.trust));
        LogCapture log;
        KestDeviceReportPrivate job(server.url(), QString(), QStringLiteral("tls.report"));
        job.buildPostFields({{"k", "v"}});
        job.run();
        const std::vector<std::string> lines = log.lines();
        ASSERT_GE(lines.size(), 2u) << c.certificate;
        const std::vector<std::string> failure(lines.end() - 2, lines.end());
        const std::vector<std::string> expected
            = {"[Report] 2 report failed!!!, curl error code: 60", c.reason};
        EXPECT_EQ(failure, expected) << c.certificate;
    }
}

// OpenSSL's variables name a private CA's file or hashed folder; libcurl alone reads neither.
TEST_F(TlsTrustTest, OpenSslCertificateVariablesAreHonoured)
{
#ifndef ORBELREPORT_SHARED_OPENSSL_STORE
    GTEST_SKIP() << "built without OpenSSL: libcurl's own trust applies";
#endif
    const std::string hashed = certificates().path("hashed");
    ASSERT_TRUE(run("mkdir -p " + hashed + " && cp " + certificates().cert("ca") + " " + hashed
                    + "/ && openssl rehash " + hashed));
    const struct
    {
        const char* what;
        const char* certFile;
        std::string certDir;
        int expected; // libcurl's number, as the log shows it
    } cases[] = {
        {"neither set", nullptr, std::string(), 60},
        {"the CA's file", "ca.pem", std::string(), 0},
        {"the CA's hashed folder", nullptr, hashed, 0},
        {"a file that is not there", "missing.pem", std::string(), 77},
        {"set but empty, so the default", "", std::string(), 60},
    };
    for (const auto& c : cases) {
        if (c.certFile)
            qputenv("SSL_CERT_FILE", c.certFile[0] ? certificates().path(c.certFile).c_str() : "");
        else
            qunsetenv("SSL_CERT_FILE");
        if (c.certDir.empty())
            qunsetenv("SSL_CERT_DIR");
        else
            qputenv("SSL_CERT_DIR", c.certDir.c_str());
        LoopbackServer server(LoopbackServer::KeepAlive::Off, certificates().cert("good"),
                              certificates().key("good"));
        const OrbelDelivery::TransferResult result = post(server.url());
        EXPECT_EQ(result.errorCode, c.expected) << c.what;
        EXPECT_EQ(result.delivered(), c.expected == 0) << c.what;
    }
    qunsetenv("SSL_CERT_FILE");
    qunsetenv("SSL_CERT_DIR");
}

// Runs @p posts posts to @p url on each of ten new threads at once; returns how many delivered.
int postFromTenThreads(const QString& url, int posts)
{
    std::atomic<int> delivered{0};
    std::vector<std::thread> threads;
    threads.reserve(10);
    for (int t = 0; t < 10; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < posts; ++i)
                delivered += post(url).delivered() ? 1 : 0;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    return delivered;
}

// Ten threads opening their first connections at the same moment share one load of the bundle,
// and it is the process's only one: connections opened later, on new threads and to a server
// with which no TLS session could be resumed, still verify against what was read then.
TEST_F(TlsTrustTest, TheBundleIsReadOncePerProcess)
{
#ifndef ORBELREPORT_SHARED_OPENSSL_STORE
    GTEST_SKIP() << "built without OpenSSL: libcurl loads the bundle for each connection";
#endif
    const std::string bundle = certificates().bundleWithTestCa("once-bundle.pem");
    OrbelDelivery::trustOnlyCaFileForTesting(QByteArray::fromStdString(bundle));
    {
        LoopbackServer server(LoopbackServer::KeepAlive::On, certificates().cert("good"),
                              certificates().key("good"));
        EXPECT_EQ(postFromTenThreads(server.url(), 3), 30);
    }

    writeFile(QString::fromStdString(bundle), fileBytes(QString::fromLatin1(kSystemBundle)));
    LoopbackServer later(LoopbackServer::KeepAlive::Off, certificates().cert("good"),
                         certificates().key("good"));
    EXPECT_EQ(postFromTenThreads(later.url(), 1), 10);
}

} // namespace
