// Which driver library ln-poll runs: the file the loader resolved, and the
// SONAME read from that file's ELF dynamic section.
#ifndef LN_POLL_LIBRARY_IDENTITY_H
#define LN_POLL_LIBRARY_IDENTITY_H

#include <string>

namespace lnpoll {

struct LibraryIdentity
{
    std::string path;  // as the loader holds it (dlinfo), made absolute
    std::string file;  // the same with symbolic links resolved
    std::string soname;
};

// The library behind a dlopen handle. False with a message.
bool IdentifyLibrary(void *handle, LibraryIdentity *out, std::string *message);
// DT_SONAME of an ELF shared object (32- or 64-bit, this machine's byte order).
bool ReadSoname(const std::string &file, std::string *soname, std::string *message);

} // namespace lnpoll

#endif
