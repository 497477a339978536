#include "delivery/LibraryLifetime.h"

#include <QtCore/QtGlobal>

#if defined(Q_OS_WIN)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#endif

namespace OrbelDelivery {

void keepLibraryLoadedToTheEnd()
{
#if defined(Q_OS_WIN)
    // Every job calls this on the host's thread; after the first it costs one load.
    static std::atomic<bool> pinned{false};
    if (pinned.load(std::memory_order_relaxed))
        return;
    // The module that holds this function: the library's DLL, or the program it is linked into,
    // which the pin leaves as it was.
    HMODULE self = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(&keepLibraryLoadedToTheEnd), &self))
        pinned.store(true, std::memory_order_relaxed);
#endif
}

} // namespace OrbelDelivery
