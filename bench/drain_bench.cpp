// Delivery throughput: a spool drained to a loopback server, against a plain libcurl client
// posting the same bodies from 10 threads over keep-alive connections: once with the bodies
// in memory (the transfers alone), once taking them from spool files that it lists, reads and
// removes as a drain must.
#include "BenchSupport.h"

#include "delivery/CurlGlobal.h"
#include "delivery/FailureBreaker.h"
#include "delivery/TestCertificateAuthority.h"
#include "support/LoopbackServer.h"

#include <OrbelReport.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QThreadPool>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Also the stride by which curlFloor shares out the bodies: with 1000 reports each thread posts
// 100.
constexpr int kClientThreads = 10;
constexpr int kBodyBytes = 1024;

// The certificate and key are made during construction, and the temporary folder handed to that
// step lasts as long as the object. Check ok before using either path.
struct TlsFiles
{
    QTemporaryDir dir;
    std::string cert;
    std::string key;
    bool ok = false;
    TlsFiles() { ok = makeTestCertificate(dir.path().toStdString(), &cert, &key); }
};

// Built on the first call and then shared by every HTTPS benchmark. Callers test https first, so
// plain HTTP runs never make a certificate. Initialisation of a local static is thread-safe, and
// the curl threads only read the paths.
TlsFiles& tlsFiles()
{
    static TlsFiles files;
    return files;
}

std::unique_ptr<LoopbackServer> makeServer(bool https)
{
    std::unique_ptr<LoopbackServer> server;
    if (https)
        server.reset(
            new LoopbackServer(LoopbackServer::KeepAlive::On, tlsFiles().cert, tlsFiles().key));
    else
        server.reset(new LoopbackServer(LoopbackServer::KeepAlive::On));
    server->setRecording(false);
    return server;
}

// Each iteration gets a fresh spool, while one server serves them all. Filling the spool and
// pointing the reporter at it happen with the clock stopped; only the replay and the wait for the
// thread pool are timed.
void drain(benchmark::State& state, bool https)
{
    if (https && !tlsFiles().ok) {
        state.SkipWithError("openssl could not make a test certificate");
        return;
    }
    const int reports = static_cast<int>(state.range(0));
    std::unique_ptr<LoopbackServer> server = makeServer(https);
    OrbelDelivery::FailureBreaker::forgetAll();
    OrbelDelivery::ensureCurlGlobalInit();
    // Set on every run, to an empty value for plain HTTP, and emptied again at the end, so that
    // one benchmark's certificate does not carry over into the next.
    OrbelDelivery::trustOnlyCaFileForTesting(https ? QByteArray::fromStdString(tlsFiles().cert)
                                                   : QByteArray());
    OrbelReport* reporter = OrbelReport::instanse();
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir spool;
        writeSpoolFiles(spool.path(), reports, kBodyBytes);
        reporter->reportInitialize(server->url(), spool.path());
        // The server's count runs on across iterations, so the check below compares the
        // difference: with 1000 reports, a second iteration goes from 1000 to 2000.
        const int before = server->requestCount();
        state.ResumeTiming();
        reporter->reportStartup(QStringLiteral("*.report"));
        // Waits for the pool to go idle, so that the deliveries fall inside the timed part and the
        // request count is final when it is compared.
        QThreadPool::globalInstance()->waitForDone();
        if (server->requestCount() - before != reports)
            state.SkipWithError("not every report was delivered");
    }
    // Released while the server still exists, since the server is destroyed only on return.
    OrbelReport::release();
    OrbelDelivery::trustOnlyCaFileForTesting(QByteArray());
    state.SetItemsProcessed(state.iterations() * reports);
}

void BM_Drain(benchmark::State& state)
{
    drain(state, false);
}
void BM_DrainHttps(benchmark::State& state)
{
    drain(state, true);
}

// Returning the full size tells libcurl the data was taken; a smaller number would abort the
// transfer. Without a callback libcurl would write each response to standard output.
size_t discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// Reads a whole small file with plain system calls.
std::string readWhole(const std::string& path)
{
    // Stays empty if the file cannot be opened. A 1024-byte body takes one read, then a second
    // that returns 0 and ends the loop.
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return bytes;
}

enum class FloorWork {
    BodiesInMemory, // the transfers alone
    SpoolFiles,     // and, as a drain must, list the spool, read each file and remove it
};

// The floor: ten threads, each reusing one easy handle (so one keep-alive connection, and one
// TLS session) for its share of the bodies.
void curlFloor(benchmark::State& state, bool https, FloorWork work)
{
    if (https && !tlsFiles().ok) {
        state.SkipWithError("openssl could not make a test certificate");
        return;
    }
    const int reports = static_cast<int>(state.range(0));
    std::unique_ptr<LoopbackServer> server = makeServer(https);
    const std::string url = server->url().toStdString();
    // The prefix is 8 characters, so 1016 of padding bring the body to exactly kBodyBytes.
    const std::string memoryBody = "n=1&pad=" + std::string(kBodyBytes - 8, 'x');
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir spool;
        const std::string dir = spool.path().toStdString();
        if (work == FloorWork::SpoolFiles)
            writeSpoolFiles(spool.path(), reports, kBodyBytes);
        state.ResumeTiming();
        // The listing comes after the clock resumes because finding the files is part of the work
        // being compared.
        std::vector<std::string> paths;
        if (work == FloorWork::SpoolFiles) {
            DIR* listing = ::opendir(dir.c_str());
            while (const dirent* entry = ::readdir(listing)) {
                struct stat info
                {
                };
                // Keeps regular files only, which drops the "." and ".." entries. The name is
                // resolved against the open directory, so no full path is needed for the check.
                if (::fstatat(::dirfd(listing), entry->d_name, &info, 0) == 0
                    && S_ISREG(info.st_mode))
                    paths.push_back(dir + "/" + entry->d_name);
            }
            ::closedir(listing);
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < kClientThreads; ++t) {
            // t is captured by value because the loop goes on changing it. The rest is borrowed by
            // reference, which holds because the threads are joined before the iteration's locals
            // go away.
            threads.emplace_back([&, t] {
                CURL* curl = curl_easy_init();
                // A header of the size every report carries, so that the floor sends the same
                // bytes.
                curl_slist* keyHeader = curl_slist_append(
                    nullptr, "Idempotency-Key: \"00000000-0000-4000-8000-000000000000\"");
                // libcurl keeps the pointer and does not copy the list, so the list is freed only
                // after the handle is cleaned up.
                curl_easy_setopt(curl, CURLOPT_HTTPHEADER, keyHeader);
                curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
                // Keeps libcurl from using signals, which are unsuitable with several threads.
                curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
                curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
                if (https)
                    curl_easy_setopt(curl, CURLOPT_CAINFO, tlsFiles().cert.c_str());
                // Thread 3 takes bodies 3, 13, 23 and so on. No index falls to two threads, so
                // paths needs no lock and no file is read or removed twice.
                for (int i = t; i < reports; i += kClientThreads) {
                    const std::string body
                        = work == FloorWork::SpoolFiles ? readWhole(paths[i]) : memoryBody;
                    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                     static_cast<curl_off_t>(body.size()));
                    // The body is not copied either: it must stay alive and unchanged until
                    // curl_easy_perform returns.
                    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
                    // A file is removed only after its transfer completes; a failed one stays in
                    // the spool.
                    if (curl_easy_perform(curl) == CURLE_OK && work == FloorWork::SpoolFiles)
                        ::unlink(paths[i].c_str());
                }
                curl_easy_cleanup(curl);
                curl_slist_free_all(keyHeader);
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    }
    // Lets the library report reports per second, comparable with the drain's figure.
    state.SetItemsProcessed(state.iterations() * reports);
}

void BM_CurlFloor(benchmark::State& state)
{
    curlFloor(state, false, FloorWork::BodiesInMemory);
}
void BM_CurlFloorHttps(benchmark::State& state)
{
    curlFloor(state, true, FloorWork::BodiesInMemory);
}
void BM_CurlSpoolFloor(benchmark::State& state)
{
    curlFloor(state, false, FloorWork::SpoolFiles);
}
void BM_CurlSpoolFloorHttps(benchmark::State& state)
{
    curlFloor(state, true, FloorWork::SpoolFiles);
}

// The work runs on other threads, so wall-clock time is what counts; the main thread's CPU time
// would miss most of it. The floors below use the same report counts, so results can be set side
// by side.
BENCHMARK(BM_Drain)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlFloor)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CurlSpoolFloor)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DrainHttps)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CurlFloorHttps)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CurlSpoolFloorHttps)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
