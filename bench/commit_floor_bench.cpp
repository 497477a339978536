// What this disk allows a durable SQLite ingest at best: for each batch of N reports, the pages
// that hold their rows written at the end of a log file, then fdatasync, as a WAL commit does.
// No B-tree, no index, no second copy: every ingest figure is read as a ratio to this one.
#include "IngestClients.h"

#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

constexpr int kReportsPerIteration = 20000;
constexpr size_t kPageBytes = 4096;
// The log starts over at its beginning once it holds this much, as a checkpointed WAL does.
constexpr off_t kLogRestartBytes = 4 * 1024 * 1024;

/** A report's row, near enough: its key, its body and its decoded fields. */
size_t reportRowBytes()
{
    return newKey().size() + reportBody().size() + reportFieldsJson().size();
}

void BM_CommitFloor(benchmark::State& state)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("floor.log")).toStdString();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        state.SkipWithError("cannot create the log file");
        return;
    }
    const int batch = static_cast<int>(state.range(0));
    const size_t pages
        = (static_cast<size_t>(batch) * reportRowBytes() + kPageBytes - 1) / kPageBytes;
    const std::string bytes(pages * kPageBytes, 'r');
    off_t offset = 0;
    for (auto _ : state) {
        for (int first = 0; first < kReportsPerIteration; first += batch) {
            if (::pwrite(fd, bytes.data(), bytes.size(), offset)
                    != static_cast<ssize_t>(bytes.size())
                || ::fdatasync(fd) != 0) {
                state.SkipWithError("cannot write the log file");
                break;
            }
            offset += static_cast<off_t>(bytes.size());
            if (offset >= kLogRestartBytes)
                offset = 0;
        }
    }
    ::close(fd);
    state.counters["pages_per_commit"] = static_cast<double>(pages);
    state.SetItemsProcessed(state.iterations() * kReportsPerIteration);
}

} // namespace

// Batches of the sizes the writer makes at 10, 100 and 1,000 connections (its largest is 500).
BENCHMARK(BM_CommitFloor)
    ->Arg(10)
    ->Arg(100)
    ->Arg(500)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
