// The set-up entry points' work.
#include "setup.h"

#include "driver_object.h"

// Puts the set-up arguments into the shared PLC_driver; the info pointer itself is stored, null
// included, after a non-null one has both reset words cleared.
void StoreComInfo(ComInfo *info)
{
    if (info) {
        info->resetWord1 = 0;
        info->resetWord2 = 0;
    }
    PLC_driver.comInfo = info;
}

void StoreCallback(LN_FinishCallback callback, int word)
{
    PLC_driver.finishCallback = callback;
    PLC_driver.callbackWord = word;
}

void StoreFlashWords(int word1, int word2, int word3)
{
    PLC_driver.flashWord1 = word1;
    PLC_driver.flashWord2 = word2;
    PLC_driver.flashWord3 = word3;
}
