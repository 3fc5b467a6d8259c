/*
 * Loads the driver's shared library at run time and fills the object's function pointers with its
 * entry points. load() either leaves the handle and every pointer set or, on failure, all of them
 * null, and it drops a driver loaded before. The pointers hold until the next load(), unload() or
 * the destructor.
 */
#include "driver_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#ifndef LN_DRIVER_BUILD_DIR
// Joined to the executable's directory in DefaultPath(), so it is given relative to that; "."
// means beside the executable.
#define LN_DRIVER_BUILD_DIR "."
#endif
#ifndef LN_DRIVER_INSTALL_DIR
#define LN_DRIVER_INSTALL_DIR "../lib"
#endif

namespace lnpoll {

namespace {

// dlsym gives a bare address, so the cast trusts the member's declared type to match the driver's
// function. Only the first missing name is kept, for the message.
template <typename F> bool Resolve(void *handle, const char *name, F *out, std::string *missing)
{
    *out = reinterpret_cast<F>(dlsym(handle, name));
    if (!*out && missing->empty())
        *missing = name;
    return *out != nullptr;
}

} // namespace

DriverLibrary::~DriverLibrary()
{
    unload();
}

std::string DriverLibrary::DefaultPath()
{
    // Beside the executable, found through /proc/self/exe: the current
    // directory says nothing about where the tool was built or installed.
    char exe[PATH_MAX];
    // readlink adds no terminating zero, hence the byte left free for it. If it fails, dir stays
    // ".".
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = ".";
    if (n > 0) {
        exe[n] = '\0';
        dir = exe;
        const std::string::size_type slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    }
    // In the build tree first, then where an installation puts it.
    const std::string built = dir + "/" LN_DRIVER_BUILD_DIR "/libKorlund_LN_Series.so.1";
    const std::string installed = dir + "/" LN_DRIVER_INSTALL_DIR "/libKorlund_LN_Series.so.1";
    // The installed file is chosen only if it alone is readable. With neither readable the build
    // path is returned, and load() names it in its error.
    if (access(built.c_str(), R_OK) != 0 && access(installed.c_str(), R_OK) == 0)
        return installed;
    return built;
}

bool DriverLibrary::load(const std::string &path, std::string *message)
{
    unload();
    // A path without a slash would make dlopen search the system's library path.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes unresolved functions fail here and not at a first call; RTLD_LOCAL keeps the
    // driver's symbols out of the lookups of libraries loaded later.
    handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        *message = "cannot load driver " + file + ": " + (why ? why : "unknown error");
        return false;
    }
    std::string missing;
    Resolve(handle, "SetComInfo", &SetComInfo, &missing);
    Resolve(handle, "RegistCallBackFuncIntf", &RegistCallBackFuncIntf, &missing);
    Resolve(handle, "ReCreatReadVarList", &ReCreatReadVarList, &missing);
    Resolve(handle, "AddListOnceReadVar", &AddListOnceReadVar, &missing);
    Resolve(handle, "ComCommunication", &ComCommunication, &missing);
    Resolve(handle, "DataCom", &DataCom, &missing);
    Resolve(handle, "GetRegisterData", &GetRegisterData, &missing);
    Resolve(handle, "SetRegisterData", &SetRegisterData, &missing);
    Resolve(handle, "CheckAddrCorrect", &CheckAddrCorrect, &missing);
    if (!missing.empty()) {
        *message = "driver " + file + " lacks the entry point " + missing;
        // Also clears the entry points that were found, so no half-filled driver remains.
        unload();
        return false;
    }
    return true;
}

void DriverLibrary::unload()
{
    if (handle)
        dlclose(handle);
    // Nulled so that a second unload() closes nothing, and the pointers below because the code
    // they point to may be unmapped.
    handle = nullptr;
    SetComInfo = nullptr;
    RegistCallBackFuncIntf = nullptr;
    ReCreatReadVarList = nullptr;
    AddListOnceReadVar = nullptr;
    ComCommunication = nullptr;
    DataCom = nullptr;
    GetRegisterData = nullptr;
    SetRegisterData = nullptr;
    CheckAddrCorrect = nullptr;
}

} // namespace lnpoll
