// The set-up entry points' work (setup.cpp).
#ifndef LN_SETUP_H
#define LN_SETUP_H

#include "Korlund_LN_Series.h"

void StoreComInfo(ComInfo *info);
void StoreCallback(LN_FinishCallback callback, int word);
void StoreFlashWords(int word1, int word2, int word3);

#endif
