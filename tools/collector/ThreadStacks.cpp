#include "ThreadStacks.h"

#include <pthread.h>

namespace OrbelCollector {

void useCollectorThreadStacks()
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return;
    // On failure threads keep the system's default, which is only too large on 32-bit hosts.
    if (pthread_attr_setstacksize(&attributes, kThreadStackBytes) == 0)
        pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
}

} // namespace OrbelCollector
