// On Windows libcurl's Schannel judges servers against the Windows certificate store, and the
// library leaves trust to it: a CA added to the store is trusted, any other refused. The HTTPS
// servers are Linux ones beside the run (tests/windows/schannel-peer.sh), since their openssl
// has no Windows build here.
#include "delivery/CurlGlobal.h"
#include "delivery/KestDeviceReportPrivate.h"
#include "delivery/TestCertificateAuthority.h"
#include "delivery/Transport.h"

#include "support/TestSupport.h"

#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <gtest/gtest.h>

// Built on Windows only; elsewhere it is compiled empty, so that clang-tidy still reads it.
#if defined(Q_OS_WIN)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <wincrypt.h> // needs windows.h first

#include <regex>
#include <string>
#include <vector>

namespace {

// Wine shows the Unix root as drive Z:.
QString peerFile(const char* name)
{
    return QStringLiteral("Z:") + QString::fromUtf8(SCHANNEL_PEER_DIR) + QLatin1Char('/')
           + QString::fromLatin1(name);
}

QString peerUrl(const char* server)
{
    const QByteArray port = fileBytes(peerFile(server) + QStringLiteral(".port")).trimmed();
    return QStringLiteral("https://localhost:%1/report").arg(QString::fromLatin1(port));
}

/** The CA in a PEM file, added to the machine's "Root" store while it lives. */
class StoredRootCertificate
{
public:
    explicit StoredRootCertificate(const QString& pemPath)
    {
        const QByteArray pem = fileBytes(pemPath);
        DWORD size = 0;
        if (!CryptStringToBinaryA(pem.constData(), static_cast<DWORD>(pem.size()),
                                  CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
            return;
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(pem.constData(), static_cast<DWORD>(pem.size()),
                                  CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
            return;
        m_store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                L"Root");
        if (m_store)
            CertAddEncodedCertificateToStore(m_store, X509_ASN_ENCODING, der.data(), size,
                                             CERT_STORE_ADD_REPLACE_EXISTING, &m_added);
    }

    ~StoredRootCertificate()
    {
        if (m_added)
            CertDeleteCertificateFromStore(m_added); // frees the context too
        if (m_store)
            CertCloseStore(m_store, 0);
    }

    StoredRootCertificate(const StoredRootCertificate&) = delete;
    StoredRootCertificate& operator=(const StoredRootCertificate&) = delete;

    bool ok() const { return m_added != nullptr; }

private:
    HCERTSTORE m_store = nullptr;
    PCCERT_CONTEXT m_added = nullptr;
};

OrbelDelivery::TransferResult post(const QString& url)
{
    OrbelDelivery::TransferRequest request;
    request.url = url;
    request.body = "a=1";
    return OrbelDelivery::postReport(request);
}

bool underWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

class SchannelTrust : public ::testing::Test
{
protected:
    void SetUp() override { OrbelDelivery::ensureCurlGlobalInit(); }
    void TearDown() override { OrbelDelivery::trustOnlyCaFileForTesting(QByteArray()); }
};

// The tests' CA file reaches Schannel as libcurl's CA file: libcurl then builds the chain
// against that file alone, store or no store.
TEST_F(SchannelTrust, TheTestCaFileDecides)
{
    const QByteArray caFile = peerFile("stored-ca.pem").toLocal8Bit();
    const struct
    {
        const char* server;
        int errorCode; // libcurl's number: 60 is CURLE_PEER_FAILED_VERIFICATION
        long httpStatus;
    } cases[] = {
        {"stored", 0, 200},
        {"unstored", 60, 0},
    };
    OrbelDelivery::trustOnlyCaFileForTesting(caFile);
    for (const auto& c : cases) {
        const OrbelDelivery::TransferResult result = post(peerUrl(c.server));
        EXPECT_EQ(result.errorCode, c.errorCode) << c.server;
        EXPECT_EQ(result.httpStatus, c.httpStatus) << c.server;
        EXPECT_EQ(result.delivered(), c.errorCode == 0) << c.server;
    }
}

// Without it, Schannel judges the server by the Windows store, where the host's users' own
// CAs are.
TEST_F(SchannelTrust, TheWindowsStoreDecides)
{
    StoredRootCertificate stored(peerFile("stored-ca.pem"));
    ASSERT_TRUE(stored.ok()) << "cannot add the test CA to the Root store: " << GetLastError();

    const OrbelDelivery::TransferResult trusted = post(peerUrl("stored"));
    EXPECT_EQ(trusted.errorCode, 0);
    EXPECT_EQ(trusted.httpStatus, 200);
    EXPECT_TRUE(trusted.delivered());

    if (underWine())
        GTEST_SKIP() << "Wine's Schannel accepts any server certificate unless the caller"
                        " validates it itself; Windows refuses one whose CA is not in the store";
    const OrbelDelivery::TransferResult refused = post(peerUrl("unstored"));
    EXPECT_EQ(refused.errorCode, 60); // CURLE_PEER_FAILED_VERIFICATION
    EXPECT_FALSE(refused.delivered());
}

// libcurl gives one number for every refused certificate; the line after the failure's names the
// cause, in Schannel's words or libcurl's own, whichever the platform gives.
TEST_F(SchannelTrust, TheFailureLinesNameWhyACertificateWasRefused)
{
    OrbelDelivery::trustOnlyCaFileForTesting(peerFile("stored-ca.pem").toLocal8Bit());
    const struct
    {
        const char* server;
        const char* cause;
    } cases[] = {
        {"expired", "expired|NOT_TIME_VALID"},
        {"elsewhere", "host ?name|did not match|WRONG_PRINCIPAL|CN_NO_MATCH"},
        {"unstored", "UNTRUSTED_ROOT|PARTIAL_CHAIN|not trusted|issuer|unknown ca"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        KestDeviceReportPrivate job(peerUrl(c.server), QString(), QStringLiteral("tls.report"));
        job.buildPostFields({{QStringLiteral("k"), QStringLiteral("v")}});
        job.run();
        const std::vector<std::string> lines = log.lines();
        ASSERT_GE(lines.size(), 2u) << c.server;
        EXPECT_EQ(lines[lines.size() - 2], "[Report] 2 report failed!!!, curl error code: 60")
            << c.server;
        const std::string& reason = lines.back();
        EXPECT_EQ(reason.rfind("[Report] 2 report failure reason: ", 0), 0u) << reason;
        EXPECT_TRUE(std::regex_search(reason, std::regex(c.cause, std::regex::icase)))
            << c.server << ": " << reason;
    }
}

} // namespace

#endif // Q_OS_WIN
