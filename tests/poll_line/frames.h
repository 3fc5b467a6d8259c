// The frames the engine tests put on the line.
#ifndef LN_ENGINE_FRAMES_H
#define LN_ENGINE_FRAMES_H

#include "reply_framer.h"

#include <QByteArray>

#include <initializer_list>

inline QByteArray Bytes(std::initializer_list<int> bytes)
{
    QByteArray b;
    for (int x : bytes)
        b.append(static_cast<char>(x));
    return b;
}

// Station 1, read V0:2 (holding registers 0x0200, 2), and its reply.
const QByteArray kRead = lnserial::WithCrc(Bytes({ 1, 0x03, 0x02, 0x00, 0, 2 }));
const QByteArray kReadReply = lnserial::WithCrc(Bytes({ 1, 0x03, 4, 0x12, 0x34, 0x56, 0x78 }));
const int kReadReplyLength = 9;

#endif
