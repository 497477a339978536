// A host's first start with a spool, for the replay memory benchmark:
//   orbel_replay_memory_child <url> <spool dir>
// prints "<host thread us> <floor us> <resident kB before> <peak resident kB>": the time
// reportStartup held the thread, that of a bare readdir + stat of the same folder, and the
// process's memory before the replay and at its peak until the spool is drained. A fresh
// process, so that no earlier work has left freed memory to reuse.
#include <Log.h>
#include <OrbelReport.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThreadPool>

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

long statusKilobytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
}

long long listingFloorMicroseconds(const char* dir)
{
    const auto start = std::chrono::steady_clock::now();
    DIR* listing = ::opendir(dir);
    long entries = 0; // counted so that the loop is not optimised away
    while (dirent* entry = listing ? ::readdir(listing) : nullptr) {
        struct stat info
        {
        };
        if (::fstatat(::dirfd(listing), entry->d_name, &info, 0) == 0 && S_ISREG(info.st_mode))
            ++entries;
    }
    if (listing)
        ::closedir(listing);
    const auto took = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "%ld files\n", entries);
    return std::chrono::duration_cast<std::chrono::microseconds>(took).count();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    QCoreApplication app(argc, argv);
    SetLogEcho(false);
    OrbelReport* reporter = OrbelReport::instanse();
    reporter->reportInitialize(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
    // Twice, so that the replay and the measured floor find the folder equally cached.
    listingFloorMicroseconds(argv[2]);
    const long long floor = listingFloorMicroseconds(argv[2]);
    const long before = statusKilobytes("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    reporter->reportStartup(QStringLiteral("*.report"));
    const auto took = std::chrono::steady_clock::now() - start;
    QThreadPool::globalInstance()->waitForDone();
    const long peak = statusKilobytes("VmHWM:");
    std::printf(
        "%lld %lld %ld %ld\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()),
        floor, before, peak);
    return 0;
}
