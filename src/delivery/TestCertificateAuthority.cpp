#include "delivery/TestCertificateAuthority.h"

#include <mutex>

namespace OrbelDelivery {
namespace {

std::mutex g_caFileMutex;
QByteArray* g_caFile = nullptr; // made on first use: loading the library runs nothing

} // namespace

void trustOnlyCaFileForTesting(const QByteArray& caFile)
{
    std::lock_guard<std::mutex> lock(g_caFileMutex);
    if (!g_caFile)
        g_caFile = new QByteArray;
    *g_caFile = caFile;
}

QByteArray trustedCaFileForTesting()
{
    std::lock_guard<std::mutex> lock(g_caFileMutex);
    return g_caFile ? *g_caFile : QByteArray();
}

} // namespace OrbelDelivery
