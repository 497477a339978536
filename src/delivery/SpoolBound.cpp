#include "delivery/SpoolBound.h"

#include "delivery/ReportLog.h"
#include "delivery/Spool.h"

#include <Log.h>

#include <QtCore/QDir>
#include <QtCore/QHash>
#include <QtCore/QSet>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

namespace OrbelDelivery {
namespace SpoolBound {
namespace {

using Clock = std::chrono::steady_clock;

constexpr qint64 kMegabyte = qint64(1024) * 1024;
// Another process sharing the folder changes it unseen: a folder over its bound is listed again
// after this many writes before anything more is removed, so that its count stays near the truth.
constexpr int kWritesBetweenListings = 1000;
// With the server down every write past the bound removes one report: one line a minute says
// how many went, rather than one line a report.
constexpr std::chrono::seconds kLineInterval{60};
const QLatin1String kReportFilter("*.report");
// One new report per write needs one removal; a few more catch up with a bound made smaller,
// while the host's thread never pays for a backlog of thousands.
constexpr int kMostRemovalsPerWrite = 16;

struct Folder
{
    // For the line, made on the thread that writes: pool threads must not need the codec.
    QByteArray localDirectory;
    bool listed = false;
    int writesSinceListing = 0;
    // Oldest first; a name no longer in sizes left the folder since.
    std::deque<QString> order;
    QHash<QString, quint32> blocks;
    qint64 totalBlocks = 0;
    int removedUnsaid = 0;
    bool saidBefore = false;
    Clock::time_point lastLine;
};

struct State
{
    std::mutex mutex;
    SpoolLimits limits;
    QHash<QString, Folder> folders;
    // Paths of reports the bound removed, so that a job that meets one of them later stays
    // quiet: it is not lost by accident. At most one bound's worth is remembered.
    QSet<QString> removedByBound;
};

State& state()
{
    // Never destroyed: pool jobs may still report removals while statics are torn down at exit.
    static State* const shared = new State;
    return *shared;
}

quint32 blocksOf(qint64 bytes)
{
    return static_cast<quint32>(
        std::max<qint64>(1, (bytes + kSpoolBlockBytes - 1) / kSpoolBlockBytes));
}

void forget(Folder& folder, const QString& name)
{
    const auto found = folder.blocks.find(name);
    if (found == folder.blocks.end())
        return;
    folder.totalBlocks -= found.value();
    folder.blocks.erase(found);
    // The order keeps names that left; it is made again once they are the most of it.
    if (folder.order.size() > 2 * static_cast<size_t>(folder.blocks.size()) + 64) {
        std::deque<QString> live;
        for (QString& kept : folder.order) {
            if (folder.blocks.contains(kept))
                live.push_back(std::move(kept));
        }
        folder.order.swap(live);
    }
}

void countFrom(Folder& folder, const SpoolListing& listing)
{
    folder.order.clear();
    folder.blocks.clear();
    folder.totalBlocks = 0;
    folder.blocks.reserve(listing.size());
    listing.forEachOldestFirst([&folder](const QString& name, quint32 blocks) {
        folder.order.push_back(name);
        folder.blocks.insert(name, blocks);
        folder.totalBlocks += blocks;
    });
    folder.listed = true;
    folder.writesSinceListing = 0;
}

void list(Folder& folder, const Spool& spool)
{
    countFrom(folder, spool.listing(kReportFilter));
}

bool isOver(const Folder& folder, const SpoolLimits& limits)
{
    return folder.blocks.size() > limits.maxFiles
           || folder.totalBlocks * kSpoolBlockBytes > limits.maxBytes;
}

} // namespace

SpoolLimits limits()
{
    State& shared = state();
    std::lock_guard<std::mutex> lock(shared.mutex);
    return shared.limits;
}

void setLimits(const SpoolLimits& limits)
{
    State& shared = state();
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.limits = limits;
}

int written(const Spool& spool, const QString& name, qint64 bytes)
{
    State& shared = state();
    std::lock_guard<std::mutex> lock(shared.mutex);
    Folder& folder = shared.folders[spool.directory()];
    ++folder.writesSinceListing;
    if (!folder.listed) {
        folder.localDirectory = QDir::toNativeSeparators(spool.directory()).toLocal8Bit();
        list(folder, spool); // the new report among them
    } else if (!folder.blocks.contains(name)) {
        folder.order.push_back(name);
        folder.blocks.insert(name, blocksOf(bytes));
        folder.totalBlocks += blocksOf(bytes);
    }
    if (!isOver(folder, shared.limits))
        return 0;
    if (folder.writesSinceListing > kWritesBetweenListings) {
        list(folder, spool);
        if (!isOver(folder, shared.limits))
            return 0;
    }
    int removed = 0;
    // Reports that jobs of this process hold, the new one among them, keep their place.
    std::vector<QString> held;
    while (isOver(folder, shared.limits) && !folder.order.empty()
           && removed < kMostRemovalsPerWrite) {
        QString oldest = std::move(folder.order.front());
        folder.order.pop_front();
        if (!folder.blocks.contains(oldest))
            continue;
        const QString path = spool.pathOf(oldest);
        const SpoolClaim claim = Spool::claim(path);
        LockFailure failure = LockFailure::None;
        SpoolLock file = claim ? Spool::lock(Spool::nativePath(path, path.toLocal8Bit()), &failure)
                               : SpoolLock();
        if (!file && (!claim || failure == LockFailure::Busy)) {
            held.push_back(std::move(oldest));
            continue;
        }
        forget(folder, oldest);
        if (file && file.removeFileAndRelease()) {
            ++removed;
            if (shared.removedByBound.size() >= shared.limits.maxFiles)
                shared.removedByBound.clear();
            shared.removedByBound.insert(path);
        }
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        folder.order.push_front(std::move(*it));
    folder.removedUnsaid += removed;
    return removed;
}

void listed(const QString& directory, const SpoolListing& listing)
{
    State& shared = state();
    std::lock_guard<std::mutex> lock(shared.mutex);
    Folder& folder = shared.folders[directory];
    folder.localDirectory = QDir::toNativeSeparators(directory).toLocal8Bit();
    countFrom(folder, listing);
}

void removed(const QString& directory, const QString& name)
{
    State& shared = state();
    std::lock_guard<std::mutex> lock(shared.mutex);
    const auto found = shared.folders.find(directory);
    if (found != shared.folders.end())
        forget(found.value(), name);
}

void sayRemoved(const QString& directory)
{
    int count = 0;
    SpoolLimits bound;
    QByteArray where;
    {
        State& shared = state();
        std::lock_guard<std::mutex> lock(shared.mutex);
        const auto found = shared.folders.find(directory);
        if (found == shared.folders.end() || found->removedUnsaid == 0)
            return;
        Folder& folder = found.value();
        const Clock::time_point now = Clock::now();
        if (folder.saidBefore && now - folder.lastLine < kLineInterval)
            return;
        count = folder.removedUnsaid;
        folder.removedUnsaid = 0;
        folder.saidBefore = true;
        folder.lastLine = now;
        bound = shared.limits;
        where = folder.localDirectory;
    }
    Log(ReportLog::kTag, ReportLog::kFailure,
        "removed the %d oldest reports from %s: the spool keeps at most %d reports and %d MB",
        count, where.constData(), bound.maxFiles, static_cast<int>(bound.maxBytes / kMegabyte));
}

bool takeRemovedByBound(const QString& path)
{
    State& shared = state();
    std::lock_guard<std::mutex> lock(shared.mutex);
    return shared.removedByBound.remove(path);
}

void forgetAll()
{
    State& shared = state();
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.folders.clear();
    shared.removedByBound.clear();
}

} // namespace SpoolBound
} // namespace OrbelDelivery
