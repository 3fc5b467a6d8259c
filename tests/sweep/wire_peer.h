// A controller at the far end of an in-process line (a socket pair the
// engine takes for a serial wire): it answers reads and writes from its own
// memory, can echo what the master sends as a 2-wire adapter does, and puts
// one fault on one exchange: a byte of the request, its echo or the reply
// flipped, lost, added, doubled or held back, or the whole reply late or
// sent twice.
#ifndef LN_SWEEP_WIRE_PEER_H
#define LN_SWEEP_WIRE_PEER_H

#include "port.h"
#include "reply_framer.h"
#include "rtu_line.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sweep {

enum class FaultKind { Flip, Lose, Add, Double, Pause, Late, Duplicate };
enum class Where { Request, Echo, Reply, Whole };

struct Fault
{
    FaultKind kind = FaultKind::Flip;
    Where where = Where::Reply;
    int index = 0;    // the byte it acts on (Add: inserted before it)
    int delayMs = 0;  // Duplicate: how long after the reply the copy comes
    std::string name() const;
};

// Holding register and coil contents the controller starts with: distinct
// at every address, so an answer landing on another block shows.
inline int InitialRegister(int address)
{
    return (address * 37 + 11) & 0xFFFF;
}
inline int InitialCoil(int address)
{
    return static_cast<int>(((static_cast<uint32_t>(address) * 2654435761u) >> 13) & 1);
}

struct PeerTiming
{
    int replyDelayUs = 4000;  // the controller's turnaround
    int pauseUs = 6000;       // a byte held back
    int lateUs = 37500;       // a late reply comes this long after its request
    // What the scheduler held back is not sent, nor anything after it in its
    // exchange: for a sweep that judges every value, where a reply made late
    // by the machine would be a fault nobody planted. The peer then says it
    // was held back, and the sweep runs the case again: a dropped echo is no
    // line's behaviour (an adapter echoes every byte). Tests that count each
    // retry keep every reply instead.
    bool dropLate = false;
};

// A write the controller carried out.
struct Applied
{
    int function, address;
    std::vector<int> values;
};

class WirePeer
{
public:
    WirePeer(int fd, bool echo, PeerTiming timing);
    ~WirePeer();

    // Which request gets the fault: the first one the predicate accepts.
    void plant(Fault f, std::function<bool(const QByteArray &)> target);
    // The controller hears writes but does not carry them out or answer.
    void ignoreWrites(bool on) { ignoreWrites_ = on; }
    bool faultUsed() const { return used_.load(); }
    // Whether the scheduler held the peer back so far that it dropped what
    // it owed (dropLate): the exchange was not the one planned.
    bool heldBack() const { return heldBack_.load(); }

    int reg(int address) const;
    int coil(int address) const;
    std::vector<Applied> applied() const;

private:
    void serve();
    // `t` is when the request came on the wire, as far as the peer can tell.
    void handle(const QByteArray &request, int64_t t);
    QByteArray answer(const QByteArray &wire);
    void schedule(int64_t atNs, const QByteArray &bytes, bool echo = false);
    // Bytes with the fault at f.index; a pause splits them in two sends.
    void scheduleFaulted(int64_t atNs, const QByteArray &bytes, bool faulted, bool echo = false);

    int fd_;
    bool echo_;
    PeerTiming timing_;
    Fault fault_;
    std::function<bool(const QByteArray &)> target_;
    std::atomic<bool> used_{ false };
    std::atomic<bool> ignoreWrites_{ false };
    std::atomic<bool> quit_{ false };
    std::atomic<bool> heldBack_{ false };
    mutable std::mutex lock_;
    std::map<int, int> regs_;   // written registers; others hold InitialRegister
    std::map<int, int> coils_;
    std::vector<Applied> applied_;
    struct Out
    {
        QByteArray bytes;
        bool echo;  // the adapter's copy of the request
    };
    std::multimap<int64_t, Out> out_;
    std::thread thread_;
};

// The engine's end of the socket pair, taken for a serial wire.
std::function<std::unique_ptr<lnpoll::Port>()> WirePorts(int fd);

} // namespace sweep

#endif
