#ifndef ORBELREPORT_PROCESSEND_H
#define ORBELREPORT_PROCESSEND_H

namespace OrbelDelivery {

/**
 * Bounds what the end of the host's process waits for, and keeps jobs away from what that end
 * tears down. The end is seen in a post routine of QCoreApplication (which runs before its
 * destructor waits for the global pool) and in an atexit handler (exit(), or a return from main
 * without an application). It first lets jobs already on their way to an idle pool thread begin
 * (the reports of an aboutToQuit handler, say): it waits until none has begun for
 * kSettleMilliseconds, kSettleLimitMilliseconds at most. From then on, jobs that have not begun
 * skip and keep their files; transfers under way get what is left of kGraceMilliseconds to
 * finish, and are then aborted and keep theirs. The end waits until every job is gone,
 * kUnwindMilliseconds more at most.
 *
 * A host that makes a new QCoreApplication after the first has gone keeps reporting: its next
 * job ends the ending. Process-wide and thread-safe.
 */
namespace ProcessEnd {

constexpr int kSettleMilliseconds = 20;
constexpr int kSettleLimitMilliseconds = 200;
constexpr int kGraceMilliseconds = 2000;
constexpr int kUnwindMilliseconds = 1000;

/**
 * Hooks the ends of the process, once for each application. Called on the host's thread when a
 * job is made, after the process-wide state jobs use has been made: an atexit handler
 * registered later runs earlier, before that state is destroyed.
 */
void watch();

/** True from the start of the end on: nothing new is to start. */
bool isEnding();

#if defined(_WIN32)
/**
 * The process ends and Windows has already ended every other thread (the DLL is detached with
 * a non-null reserved argument): the end waits for nothing.
 */
void noteOtherThreadsGone();
#endif

/** True once the grace for transfers under way is over: they are to be aborted. */
bool transfersMustStop();

/** Counts a job as alive while it exists; the end of the process waits for it. */
class JobPresence
{
public:
    JobPresence();
    ~JobPresence();
    JobPresence(const JobPresence&) = delete;
    JobPresence& operator=(const JobPresence&) = delete;

    /**
     * The job has begun on its pool thread; called first thing in run(). False when the process
     * had begun to end before: a job that waits on disk must then not start.
     */
    bool begin();

private:
    bool m_begun = false;
};

} // namespace ProcessEnd
} // namespace OrbelDelivery

#endif
