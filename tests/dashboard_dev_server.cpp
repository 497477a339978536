// The dashboard alone on 127.0.0.1, for the browser test and for trying pages out:
//   orbel-dashboard-dev --db FILE [--seed] [--token-file FILE] [--test-now TIME]
// --seed makes FILE a new SQLite store holding the tests' known data set and the comparisons'.
// --test-now (a test hook, "2026-06-02T15:00:00Z") is the pages' "now" instead of the clock's.
// Prints "listening on 127.0.0.1:PORT" and serves until SIGINT/SIGTERM or until stdin closes.
#include "UtcTime.h"
#include "dashboard/DashboardToken.h"
#include "dashboard/Rollup.h"
#include "support/DashboardSeed.h"
#include "support/DashboardServer.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

using namespace OrbelCollector;

int main(int argc, char** argv)
{
    DashboardOptions options;
    bool seed = false;
    std::string tokenFile;
    std::int64_t testNowMs = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seed") == 0)
            seed = true;
        else if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc)
            options.databaseLocation = argv[++i];
        else if (std::strcmp(argv[i], "--token-file") == 0 && i + 1 < argc)
            tokenFile = argv[++i];
        else if (std::strcmp(argv[i], "--test-now") == 0 && i + 1 < argc
                 && parseUtc(argv[i + 1], &testNowMs)) {
            ++i;
            options.clock = [testNowMs] { return testNowMs; };
        } else {
            std::fprintf(stderr,
                         "usage: %s --db FILE [--seed] [--token-file FILE] [--test-now TIME]\n",
                         argv[0]);
            return 2;
        }
    }
    std::string problem;
    if (!tokenFile.empty() && !readDashboardToken(tokenFile, &options.token, &problem)) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 2;
    }
    if (seed) {
        std::string error;
        std::unique_ptr<Database> db;
        if (createStore(options.databaseLocation, &error))
            db = openDatabase(options.databaseLocation, &error);
        // Rolled up before the first page, which would otherwise show a count still growing.
        if (!db || !seedKnownDataSet(*db, &error) || !seedComparisonDataSet(*db, &error)
            || !catchUpRollups(*db, &error)) {
            std::fprintf(stderr, "cannot seed %s: %s\n", options.databaseLocation.c_str(),
                         error.c_str());
            return 1;
        }
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    DashboardServer server(options);
    if (server.port() <= 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::printf("listening on 127.0.0.1:%d\n", server.port());
    std::fflush(stdout);

    // Whoever started us may die without a signal; its closing our stdin ends us as well.
    std::thread stdinWatch([] {
        char byte;
        while (read(STDIN_FILENO, &byte, 1) > 0) {}
        kill(getpid(), SIGTERM);
    });
    stdinWatch.detach();
    int received = 0;
    sigwait(&stopSignals, &received);
    return 0;
}
