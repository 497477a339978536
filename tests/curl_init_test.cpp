// Runs alone in its own process: it checks which code performs libcurl's global
// initialisation, so nothing else may have done it first.
#include "delivery/KestDeviceReportPrivate.h"

#include "support/LoopbackServer.h"
#include "support/TestSupport.h"

#include <QtCore/QTemporaryDir>
#include <QtCore/QThreadPool>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<int> g_allocations{0};

void* countingMalloc(size_t size)
{
    ++g_allocations;
    return std::malloc(size);
}
void countingFree(void* pointer)
{
    std::free(pointer);
}
void* countingRealloc(void* pointer, size_t size)
{
    ++g_allocations;
    return std::realloc(pointer, size);
}
char* countingStrdup(const char* text)
{
    ++g_allocations;
    return strdup(text);
}
void* countingCalloc(size_t count, size_t size)
{
    ++g_allocations;
    return std::calloc(count, size);
}

// libcurl's global init counts its callers: once it has run, a later curl_global_init_mem
// returns without installing its allocator. So if making a job has initialised libcurl, the
// counting allocator below is never used by the transfer.
TEST(CurlGlobalInit, HappensWhenTheFirstJobIsMadeBeforeAnyTransfer)
{
    LoopbackServer server;
    QTemporaryDir spool;
    auto* job = new KestDeviceReportPrivate(server.url(), spool.path(), "init.report");
    job->buildPostFields({{"k", "v"}});

    ASSERT_EQ(curl_global_init_mem(CURL_GLOBAL_DEFAULT, countingMalloc, countingFree,
                                   countingRealloc, countingStrdup, countingCalloc),
              CURLE_OK);
    QThreadPool::globalInstance()->start(job, 0);
    waitForDelivery();

    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(g_allocations.load(), 0);
}

} // namespace
