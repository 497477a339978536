#ifndef ORBELREPORT_LIBRARYLIFETIME_H
#define ORBELREPORT_LIBRARYLIFETIME_H

namespace OrbelDelivery {

/**
 * Keeps the library's own code loaded until the process is gone, from the first job on. Called
 * on the host's thread whenever a job is made, before anything of the library can outlive the
 * call; only the first call does anything.
 *
 * Once a job is made, the library has code that runs after any moment a host could unload it:
 * queued jobs in Qt's global pool, pool threads finishing and deleting a job, their clean-up of
 * thread-local connections when they expire, the library's own timer and idle-connection
 * threads, and the post routine Qt calls when its application goes. A host that unloads the
 * library (FreeLibrary) leaves all of those running, and the loader calls the library's detach
 * while holding its lock, which a thread starting or ending needs: no wait there can make the
 * unmapping safe. So the library is pinned: FreeLibrary drops the host's reference and returns,
 * what was begun goes on as if nothing had happened, and the end of the process ends it as it
 * ends any host. A host that unloads the library before its first report unloads it for real.
 *
 * Does nothing outside Windows, or where the library is linked into the program itself. An ELF
 * build of the shared library is linked with -z nodelete instead, which the loader honours from
 * the load on, so dlclose never unmaps it either.
 */
void keepLibraryLoadedToTheEnd();

} // namespace OrbelDelivery

#endif
