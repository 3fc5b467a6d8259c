// A deterministic simulation of the whole chain on one virtual clock:
// ln-poll's engine and the real driver library on one side, a small
// controller model written for this test on the other, and the wire
// between them with the faults of a schedule drawn from a seed. Nothing
// sleeps: every wait of the line moves the virtual clock to the next event.
#ifndef LN_SIMULATION_SIM_H
#define LN_SIMULATION_SIM_H

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// What can go wrong with one frame on the wire, or around it.
enum class FaultKind { Flip, Lose, Add, Double, Pause, Noise, Late, Duplicate, Foreign, Count };
enum class Where { Request, Echo, Reply, Count };

struct Fault
{
    int exchange = 0;  // the frame the engine sends that it falls on, counted from 0
    FaultKind kind = FaultKind::Flip;
    Where where = Where::Reply;
    int index = 0;     // the byte it acts on
    int value = 0;     // Flip: the bit mask; Add, Noise: the byte; Foreign: the station
    int delayUs = 0;   // Pause, Late: how long; Noise, Foreign: after the request; Duplicate: gap
};

// The engine's life and the host's requests, at a moment after a frame.
// ClientRead and ClientWrite: a client of the Modbus TCP gateway, at the
// controller's own station. Pause: the process stopped for goneMs (a
// SIGSTOP), the clock running on while the engine does not.
enum class OpKind { Write, Once, Replan, Loss, Stop, ClientRead, ClientWrite, Pause, Count };
enum class LossKind { Reset, HangUp, Vanish, Count };

struct Op
{
    int exchange = 0;  // after the engine sent this many frames...
    int delayUs = 0;   // ...and this long after the last of them went out
    OpKind kind = OpKind::Write;
    std::string text;  // Write, ClientWrite: "V10:2=5,6"; Once, ClientRead: "V10:2"; Replan: "V10:4,M0:16"
    LossKind loss = LossKind::Reset;
    int goneMs = 0;  // Vanish: how long the device stays away; Pause: how long the process stops
};

// The controller's way with one request it heard.
enum class Answer { Normal, Drop, Refuse };
struct Misdeed
{
    int request = 0;   // the request the controller heard, counted from 0
    Answer answer = Answer::Drop;
    int code = 0;      // Refuse: the exception code
};

struct Schedule
{
    uint64_t seed = 0;
    bool wire = true;        // a serial wire; false: RTU over TCP
    bool lineEchoes = false; // the wire hands the master its own bytes back
    int echoMode = 0;        // 0 auto, 1 on, 2 off
    int station = 1;
    int timeoutMs = 200;
    int retries = 2;
    int block = 16;
    bool multi = false;
    int turnaroundUs = 5000; // the controller's, before each answer
    int jitterUs = 0;        // drawn anew for each answer, 0..jitter
    bool probeAnswered = true;  // false: the controller ignores the echo probe's register
    bool tail = false;          // the controller sends a byte more after every answer
    std::string reads;       // the read list, "V10:4,M0:16"
    int liveRegister = -1;   // a register the controller changes by itself, or -1
    int dead = -1;           // multi-drop: a station in the read list that never answers, or -1
    int faultExchanges = 0;  // faults, misdeeds and losses fall before this frame
    std::vector<Fault> faults;
    std::vector<Op> ops;
    std::vector<Misdeed> misdeeds;

    std::string text() const;
    size_t size() const { return faults.size() + ops.size() + misdeeds.size(); }
};

Schedule Draw(uint64_t seed);
// The text form back; false with a message when it does not parse.
bool Parse(const std::string &text, Schedule *out, std::string *message);

struct Result
{
    bool ok = true;
    std::string failure;     // the first promise broken, and when
    // A limit of RTU met, no broken promise; the run ends there, as nothing
    // after it can be judged. collision: a fault garbled a frame into
    // another whose CRC holds, and the engine took it (or the controller
    // acted on it). pastGuard: the engine took another request's answer
    // that began later than the reply timeout and the late guard together.
    bool collision = false;
    bool pastGuard = false;
    std::string limitAt;
    bool limited() const { return collision || pastGuard; }
    int64_t exchanges = 0;   // frames the engine sent
    int64_t virtualMs = 0;
};

// Runs one schedule; verbose prints every exchange and notice.
Result Run(const Schedule &s, const std::string &library, bool verbose);
// Takes faults, requests and misdeeds away one at a time while it still fails.
Schedule Shrink(const Schedule &s, const std::string &library);

} // namespace sim

#endif
