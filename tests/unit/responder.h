// A small in-process Modbus RTU slave that answers every frame correctly:
// coils and holding registers in one flat space each, as the controller has them.
#ifndef LN_TEST_RESPONDER_H
#define LN_TEST_RESPONDER_H

#include "fixture.h"

#include <map>
#include <vector>

// Answers request frames from memory: Answer() takes the fields by position, carries a write out
// in the maps, and returns either an echo or a reply with a fresh CRC. The public maps and logs
// let a test preset values and inspect what arrived. Callers must pass a whole frame, and one
// thread at a time, as nothing here locks.
struct WrittenRegister
{
    int wireAddress;
    int value;
};

class Responder
{
public:
    std::map<int, quint16> registers;
    std::map<int, bool> coils;
    std::vector<WrittenRegister> registerWrites;  // every register a write frame carried, in order
    std::vector<QByteArray> frames;               // every frame seen, in order

    // The controller's answer to `frame`; empty for a broadcast.
    QByteArray Answer(const QByteArray &frame)
    {
        frames.push_back(frame);
        const int station = Byte(frame, 0);
        const int function = Byte(frame, 1);
        const int address = Word(frame, 2);
        QByteArray reply;
        switch (function) {
        case 0x01: reply = ReadCoils(station, address, Word(frame, 4)); break;
        case 0x03: reply = ReadRegisters(station, address, Word(frame, 4)); break;
        case 0x05:
            // 0xFF00 means on; any other value stores off.
            coils[address] = Word(frame, 4) == 0xFF00;
            reply = frame;
            break;
        case 0x06:
            Store(address, Word(frame, 4));
            reply = frame;
            break;
        case 0x10:
            // The values follow the byte count at offset 6, so register i starts at byte 7 + 2i:
            // the second lies in bytes 9 and 10.
            for (int i = 0; i < Word(frame, 4); ++i)
                Store(address + i, Word(frame, 7 + 2 * i));
            reply = WithCrc(frame.left(6));
            break;
        default: break;
        }
        // A broadcast (station 0) has been carried out above; only its reply is withheld.
        return station == 0 ? QByteArray() : reply;
    }

private:
    static int Byte(const QByteArray &f, int i) { return static_cast<unsigned char>(f.at(i)); }
    static int Word(const QByteArray &f, int i) { return (Byte(f, i) << 8) | Byte(f, i + 1); }

    void Store(int address, int value)
    {
        registers[address] = static_cast<quint16>(value);
        registerWrites.push_back(WrittenRegister{address, value});
    }

    QByteArray ReadCoils(int station, int address, int quantity)
    {
        // Rounds up to whole bytes: 10 coils take (10 + 7) / 8 = 2, with coil 9 in bit 1 of the
        // second byte and the spare bits left 0.
        QByteArray data((quantity + 7) / 8, 0);
        for (int i = 0; i < quantity; ++i) {
            if (coils[address + i])
                data[i / 8] = static_cast<char>(data.at(i / 8) | (1 << (i % 8)));
        }
        return Reply(station, 0x01, data);
    }

    QByteArray ReadRegisters(int station, int address, int quantity)
    {
        QByteArray data;
        for (int i = 0; i < quantity; ++i) {
            // A register not yet written is created here and reads 0.
            const quint16 v = registers[address + i];
            data.append(static_cast<char>(v >> 8));
            data.append(static_cast<char>(v & 0xFF));
        }
        return Reply(station, 0x03, data);
    }

    static QByteArray Reply(int station, int function, const QByteArray &data)
    {
        QByteArray body = Bytes({station, function, data.size()});
        body.append(data);
        return WithCrc(body);
    }
};

#endif
