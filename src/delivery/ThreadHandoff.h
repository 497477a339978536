#ifndef ORBELREPORT_THREADHANDOFF_H
#define ORBELREPORT_THREADHANDOFF_H

// A job is filled on the host's thread and run on a pool thread; QThreadPool orders the two
// with Qt 5's futex-based mutex, which ThreadSanitizer cannot see. These annotations tell it
// about that ordering; in other builds they are nothing.

#if defined(__SANITIZE_THREAD__)
#define ORBELREPORT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORBELREPORT_TSAN 1
#endif
#endif

#if defined(ORBELREPORT_TSAN)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace OrbelDelivery {

/** Called on the handing thread once the object is ready to be handed over. */
inline void announceHandoff(void* object)
{
#if defined(ORBELREPORT_TSAN)
    __tsan_release(object);
#else
    (void)object;
#endif
}

/** Called on the receiving thread before it touches the object. */
inline void acceptHandoff(void* object)
{
#if defined(ORBELREPORT_TSAN)
    __tsan_acquire(object);
#else
    (void)object;
#endif
}

} // namespace OrbelDelivery

#endif
