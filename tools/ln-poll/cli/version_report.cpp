#include "version_report.h"

#include "library_identity.h"
#include "options.h"

#include <cstdio>

namespace lnpoll {

// The driver file is the one the loader resolved (dlinfo); its SONAME is read
// from that file's ELF dynamic section.
int PrintVersion(PollEngine &engine)
{
    printf("ln-poll %s\n", LN_VERSION);
    std::string message;
    LibraryIdentity id;
    if (!engine.loadDriver(&message) || !IdentifyLibrary(engine.driver().handle, &id, &message))
        return Bad(message);
    printf("driver %s\n", id.path.c_str());
    if (id.file != id.path)
        printf("  file %s\n", id.file.c_str());
    printf("  SONAME %s (from the file's ELF dynamic section)\n", id.soname.c_str());
    return 0;
}

} // namespace lnpoll
