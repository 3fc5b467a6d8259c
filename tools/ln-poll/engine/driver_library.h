// The driver, loaded with dlopen the way an HMI host loads it. Each load
// brings a fresh driver object; unloading destroys it.
#ifndef LN_POLL_DRIVER_LIBRARY_H
#define LN_POLL_DRIVER_LIBRARY_H

#include "Korlund_LN_Series.h"

#include <string>

namespace lnpoll {

struct DriverLibrary
{
    DriverLibrary() = default;
    ~DriverLibrary();
    DriverLibrary(const DriverLibrary &) = delete;
    DriverLibrary &operator=(const DriverLibrary &) = delete;

    // Loads the library and resolves every entry point; false with a message.
    bool load(const std::string &path, std::string *message);
    void unload();
    bool loaded() const { return handle != nullptr; }

    // The library built beside the running executable.
    static std::string DefaultPath();

    void *handle = nullptr;
    LN_SetComInfo SetComInfo = nullptr;
    LN_RegistCallBackFuncIntf RegistCallBackFuncIntf = nullptr;
    LN_ReCreatReadVarList ReCreatReadVarList = nullptr;
    LN_AddListOnceReadVar AddListOnceReadVar = nullptr;
    LN_ComCommunication ComCommunication = nullptr;
    LN_DataCom DataCom = nullptr;
    LN_GetRegisterData GetRegisterData = nullptr;
    LN_SetRegisterData SetRegisterData = nullptr;
    LN_CheckAddrCorrect CheckAddrCorrect = nullptr;
};

} // namespace lnpoll

#endif
