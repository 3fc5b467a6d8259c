// Inside LineEmulator: the thread that moves the bytes (line_emulator.cpp)
// and the controls that change the line while it runs (line_controls.cpp).
// Private to ln_line.
#ifndef LN_LINE_WORKER_H
#define LN_LINE_WORKER_H

#include "chunked_delivery.h"
#include "half_duplex_wire.h"
#include "line_emulator.h"
#include "line_log.h"
#include "line_sniffer.h"
#include "pty_end.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lnline {

class LineEmulator::Worker
{
public:
    explicit Worker(LineOptions o);
    ~Worker() { stop(); }

    bool start(const std::string &masterLink, const std::string &slaveLink, std::string *error);
    void stop();

    // The controls, each logged as a control event.
    void pull(bool pulled);
    void vanish();
    bool comeBack(std::string *error);
    void setEcho(bool on);
    void setNoise(double rate);
    void setDrop(double rate);
    void setChunking(int chunk, int latencyMs);
    void setCheckSettings(bool on);

    std::string masterLink, slaveLink;
    mutable std::mutex lock;
    LineStats stats;
    bool pulled = false;
    int64_t zeroNs = 0;

    bool masterPresent() const { return master_.isOpen(); }

private:
    int64_t now() const { return lnserial::MonotonicNs() - zeroNs; }
    void wake();
    void run();
    int64_t nextDeadline() const;
    void readEnd(PtyEnd &end, Direction &d, int64_t t);
    bool settingsDiffer();
    void sendDue(int64_t t);
    void flushAdapter(int64_t t);
    void writeTo(PtyEnd &end, const std::vector<uint8_t> &bytes);
    void event(const std::string &text) { log_.event(now(), text); }
    void controlEvent(const std::string &text) { log_.controlEvent(now(), text); }

    LineOptions options_;
    const int64_t charNs_;
    PtyEnd master_, slave_;
    LogWriter log_;
    HalfDuplexWire wire_;
    LineSniffer sniffer_;
    bool settingsDiffered_ = false;
    ChunkedDelivery adapter_;  // bytes for the master, not yet handed over
    int wake_[2] = { -1, -1 };
    std::atomic<bool> quit_{ false };
    std::thread thread_;
};

} // namespace lnline

#endif
