// ln-line's emulator: two pseudo-terminals joined as one half-duplex serial
// line, with the wire's timing and the faults of real adapters and cables.
// A host opens masterLink(), the simulated controller slaveLink(); a thread
// moves the bytes between them. The parts, each in its file: line_worker.h
// (the state behind this class), line_emulator.cpp (the thread that moves
// the bytes), line_controls.cpp (the controls while it runs),
// half_duplex_wire (bytes timed on the wire, collisions), wire_faults (what
// befalls one byte), chunked_delivery (a USB adapter's chunks), pty_end (one
// end's pseudo-terminal and link), line_sniffer (the pcapng capture) and
// line_log (the log and its analysis).
#ifndef LN_LINE_EMULATOR_H
#define LN_LINE_EMULATOR_H

#include "capture_file.h"
#include "line_format.h"

#include <cstdint>
#include <memory>
#include <string>

namespace lnline {

struct LineOptions
{
    lnserial::LineFormat format;   // wire timing
    bool echo = false;             // the master hears its own bytes, as a 2-wire adapter does
    int chunk = 0, latencyMs = 0;  // delivery to the master in chunks; 0: no chunking
    double noise = 0, drop = 0;    // per byte: flipped bit or inserted byte; dropped
    uint64_t seed = 1;
    std::string logPath;           // empty: no log
    bool checkSettings = true;     // garble while the ends' settings differ
    std::string pcapPath;          // a capture of the wire in pcapng; empty: none
    lncapture::Limits pcapLimits;
};

struct LineStats
{
    long toSlave = 0, toMaster = 0;  // bytes handed to each end (echo not counted)
    long echoed = 0, dropped = 0, noised = 0, garbled = 0, lostWhilePulled = 0;
    long inserted = 0;               // of the noised, bytes inserted (the rest had a bit flipped)
    long lostWhileVanished = 0;      // bytes for a master whose device had vanished
    long collisions = 0;             // bytes garbled because both ends talked at once
    long mismatched = 0;             // bytes garbled because the ends' settings differed
    long refused = 0;                // bytes an end's pty did not take (nobody reads it, it is full)
};

class LineEmulator
{
public:
    explicit LineEmulator(LineOptions options);
    ~LineEmulator();  // stops, removes the links
    LineEmulator(const LineEmulator &) = delete;
    LineEmulator &operator=(const LineEmulator &) = delete;

    // Creates both pseudo-terminals and their links (an existing symlink is
    // replaced) and starts moving bytes.
    bool start(const std::string &masterLink, const std::string &slaveLink, std::string *error);
    void stop();
    const std::string &masterLink() const;
    const std::string &slaveLink() const;

    // While the cable is pulled, bytes in either direction are lost.
    void pullCable();
    void plugCable();
    bool cablePlugged() const;
    // The master's device goes away (its open descriptors see a hang-up, the
    // link is removed) and comes back at the same link, as a USB adapter
    // unplugged and plugged in again.
    void vanishMaster();
    // False with *error when the link cannot be made again (a file of
    // someone else's stands at its path).
    bool returnMaster(std::string *error = nullptr);
    bool masterPresent() const;

    void setEcho(bool on);
    void setNoise(double rate);
    void setDrop(double rate);
    void setChunking(int chunk, int latencyMs);
    void setCheckSettings(bool on);

    LineStats stats() const;
    // Nanoseconds on the monotonic clock at start(): the log's zero.
    int64_t startNs() const;

private:
    class Worker;
    std::unique_ptr<Worker> worker_;
};

} // namespace lnline

#endif
