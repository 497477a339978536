// Helper host for the unload test: a Qt host that loads the library itself, as a host does that
// loads it only when its user allows statistics, and unloads it again.
//   unload_host <how> <url> <spool dir> <first id> <count> [on-cue | busy-pool]
//       loads the library (LoadLibrary of OrbelReport.dll on Windows, dlopen of
//       libOrbelReport.so with RTLD_NOW | RTLD_LOCAL elsewhere), replays the spool, sends
//       reports id=<first id>... (then, with on-cue, waits for a line on its standard input),
//       releases the instance and unloads the library (FreeLibrary, dlclose), printing
//       "unloaded in <ms>" once the unload has returned. With busy-pool every thread of the
//       global pool runs a job of the host's for a second from just before the replay, so that
//       the library's jobs are all queued, and none has run, when it is unloaded.
//       With <how> "end" it prints "quitting <ms>" (the monotonic clock in milliseconds) just
//       before the unload and returns from main at once, its application going with it. With
//       "go-on" it goes on for a few seconds first: its event loop runs, it starts jobs of its
//       own on the global pool and lets idle pool threads expire; then it prints "quitting <ms>"
//       and returns from main.
// A thread left running code of the unloaded library, or a call into it from Qt, crashes the
// host.
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <QtCore/QCoreApplication>
#include <QtCore/QMap>
#include <QtCore/QRunnable>
#include <QtCore/QString>
#include <QtCore/QThreadPool>
#include <QtCore/QTimer>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#if !defined(_WIN32) && !defined(ORBELREPORT_LIBRARY)
#error "ORBELREPORT_LIBRARY must name the shared library"
#endif

namespace {

constexpr int kGoOnMilliseconds = 4000;
// Pool threads that go idle in the go-on time exit within it, running what their thread's
// clean-up holds.
constexpr int kPoolExpiryMilliseconds = 500;
constexpr int kHostJobs = 20;
// As the library caps the global pool.
constexpr int kPoolThreads = 10;
constexpr int kBusyMilliseconds = 1000;

// The library's class as the host sees it through GetProcAddress or dlsym: an object of no
// known layout, whose members are called as members so that the compiler passes `this` as the
// GCC ABI does.
struct Reporter
{
};
using Instanse = Reporter* (*)();
using Release = void (*)();
using Initialize = void (Reporter::*)(const QString&, const QString&);
using Startup = void (Reporter::*)(const QString&);
using ReportInfo = void (Reporter::*)(const QMap<QString, QString>&);

#if defined(_WIN32)
using Library = HMODULE;
constexpr const char* kLibraryName = "OrbelReport.dll";

Library loadLibrary()
{
    const Library library = LoadLibraryW(L"OrbelReport.dll");
    if (!library)
        std::fprintf(stderr, "cannot load %s: error %lu\n", kLibraryName, GetLastError());
    return library;
}

bool unloadLibrary(Library library)
{
    return FreeLibrary(library) != 0;
}

void* symbol(Library library, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(library, name));
}
#else
using Library = void*;
constexpr const char* kLibraryName = ORBELREPORT_LIBRARY;

Library loadLibrary()
{
    const Library library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        std::fprintf(stderr, "cannot load %s: %s\n", kLibraryName, dlerror());
    return library;
}

bool unloadLibrary(Library library)
{
    return dlclose(library) == 0;
}

void* symbol(Library library, const char* name)
{
    return dlsym(library, name);
}
#endif

void* lookUp(Library library, const char* name)
{
    void* const found = symbol(library, name);
    if (!found) {
        std::fprintf(stderr, "%s has no %s\n", kLibraryName, name);
        std::exit(4);
    }
    return found;
}

template <typename Function> Function function(Library library, const char* name)
{
    return reinterpret_cast<Function>(lookUp(library, name));
}

// In the GCC ABI a pointer to a non-virtual member is the function's address and an
// adjustment of `this`, none here.
template <typename Member> Member member(Library library, const char* name)
{
    const struct
    {
        void* address;
        std::ptrdiff_t adjustment;
    } parts{lookUp(library, name), 0};
    static_assert(sizeof parts == sizeof(Member), "a member pointer of the GCC ABI");
    Member found;
    std::memcpy(&found, &parts, sizeof found);
    return found;
}

long long nowMs()
{
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
}

void say(const char* what, long long ms)
{
    std::printf("%s %lld\n", what, ms);
    std::fflush(stdout);
}

void occupyThePool()
{
    for (int i = 0; i < kPoolThreads; ++i) {
        QThreadPool::globalInstance()->start(QRunnable::create(
            [] { std::this_thread::sleep_for(std::chrono::milliseconds(kBusyMilliseconds)); }));
    }
}

void sendReports(Library library, char** argv, bool busyPool)
{
    Reporter* const reporter = function<Instanse>(library, "_ZN11OrbelReport8instanseEv")();
    const auto initialize
        = member<Initialize>(library, "_ZN11OrbelReport16reportInitializeERK7QStringS2_");
    (reporter->*initialize)(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    const auto startup = member<Startup>(library, "_ZN11OrbelReport13reportStartupERK7QString");
    if (busyPool)
        occupyThePool();
    (reporter->*startup)(QStringLiteral("*.report"));
    const auto reportInfo
        = member<ReportInfo>(library, "_ZN11OrbelReport10reportInfoERK4QMapI7QStringS1_E");
    const QString pad(200, QLatin1Char('x'));
    const int first = std::atoi(argv[4]);
    for (int id = first; id < first + std::atoi(argv[5]); ++id) {
        (reporter->*reportInfo)(
            {{QStringLiteral("id"), QString::number(id)}, {QStringLiteral("pad"), pad}});
        std::printf("returned %d\n", id);
        std::fflush(stdout);
    }
}

// The host's own use of the global pool after the unload.
void startHostJobs()
{
    for (int i = 0; i < kHostJobs; ++i) {
        QRunnable* const job
            = QRunnable::create([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
        QThreadPool::globalInstance()->start(job);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const bool onCue = argc == 7 && std::strcmp(argv[6], "on-cue") == 0;
    const bool busyPool = argc == 7 && std::strcmp(argv[6], "busy-pool") == 0;
    if (argc != 6 && !onCue && !busyPool)
        return 2;
    const bool goOn = std::strcmp(argv[1], "go-on") == 0;
    if (!goOn && std::strcmp(argv[1], "end") != 0)
        return 2;
    QCoreApplication application(argc, argv);
    const Library library = loadLibrary();
    if (!library)
        return 4;
    sendReports(library, argv, busyPool);
    if (onCue) {
        char cue[16];
        if (!std::fgets(cue, sizeof cue, stdin))
            return 3;
    }
    const auto release = function<Release>(library, "_ZN11OrbelReport7releaseEv");
    if (!goOn)
        say("quitting", nowMs());
    const long long unloading = nowMs();
    release();
    if (!unloadLibrary(library))
        return 5;
    say("unloaded in", nowMs() - unloading);
    if (!goOn)
        return 0;

    QThreadPool::globalInstance()->setExpiryTimeout(kPoolExpiryMilliseconds);
    startHostJobs();
    QTimer::singleShot(kGoOnMilliseconds / 2, &application, &startHostJobs);
    QTimer::singleShot(kGoOnMilliseconds, &application, &QCoreApplication::quit);
    application.exec();
    say("quitting", nowMs());
    return 0;
}
