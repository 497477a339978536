#ifndef ORBELREPORT_REPORTERLOCK_H
#define ORBELREPORT_REPORTERLOCK_H

#include "delivery/ThreadHandoff.h"

#include <QtCore/QMutex>

namespace OrbelReporting {

// One lock for every reporter object: the class layout is the host's binary interface and has
// no room for one, and a copy or an assignment then holds both sides under the same lock.
// QBasicMutex needs no constructor at load time, and its uncontended lock and unlock are one
// atomic instruction each, inlined here: a counter on the GUI thread costs next to nothing more.
inline QBasicMutex g_reporterMutex;

/** Holds the reporters' lock for its scope. Every read or write of a reporter's members does. */
class ReporterLock
{
public:
    ReporterLock()
    {
        g_reporterMutex.lock();
        // A contended lock is handed over inside QtCore, where ThreadSanitizer cannot see it.
        OrbelDelivery::acceptHandoff(&g_reporterMutex);
    }

    ~ReporterLock()
    {
        OrbelDelivery::announceHandoff(&g_reporterMutex);
        g_reporterMutex.unlock();
    }

    ReporterLock(const ReporterLock&) = delete;
    ReporterLock& operator=(const ReporterLock&) = delete;
};

} // namespace OrbelReporting

#endif
