// Judging a reply against the request on the line (reply_check.cpp).
#ifndef LN_REPLY_CHECK_H
#define LN_REPLY_CHECK_H

#include <QByteArray>

enum ReplyCheck { ReplyBad = 0, ReplyWithData = 1, ReplyWithoutData = 2 };  // CheckGetData

int DealDataOfLocalArea(QByteArray *reply, int length);
int CheckGetData(QByteArray *reply, int length);

#endif
