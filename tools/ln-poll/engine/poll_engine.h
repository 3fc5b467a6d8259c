// The host's side of the driver: it loads the library, hands it the settings
// record and the callback, and runs the request/reply cycle on the line (a
// serial device or RTU over TCP).
// Tests and benchmarks drive it directly; ln-poll wraps it in a command line.
#ifndef LN_POLL_ENGINE_H
#define LN_POLL_ENGINE_H

#include "block_log.h"
#include "driver_library.h"
#include "exchange_trace.h"  // the trace text of an Exchange, for the engine's users
#include "rtu_line.h"
#include "variables.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace lnpoll {

// Whether the line hands the master its own bytes back (2-wire adapters do).
enum class EchoMode { Auto, On, Off };

struct EngineConfig
{
    LineSettings serial;
    std::string library;       // empty: the library built beside the executable
    int station = 1;           // defaultStation
    double timeoutS = 1.0;     // reply timeout
    int retries = 2;           // retryLimit: a request goes out at most retries + 1 times
    int block = 32;            // maxBlockLength: registers, or bytes of 8 bits
    bool multi = false;        // multiStation
    int turnaroundMs = 100;    // pause after a broadcast, so slow stations can act on it
    EchoMode echo = EchoMode::Auto;
    // After a reply that never came, how long the line must stay quiet
    // before the next request, in case the reply comes late; -1: the reply
    // timeout, so an answer up to twice the timeout late is set aside.
    int lateGuardMs = -1;
    int reopenMs = 1000;       // between attempts to reopen a device that went away
    lnserial::ClockNs clock = lnserial::MonotonicNs;
    // How old a value may be and still count as valid; 0: from the passes
    // (see PollEngine::maxAgeMs). intervalMs is the host's pause between
    // passes, which the default takes in.
    int64_t maxAgeMs = 0;
    int64_t intervalMs = 0;
    // On a multi-drop line, a station whose requests were given up this many
    // times in a row, while another station answers, goes silent: its cyclic
    // blocks are tried once every silentTryMs, and skipped in between.
    int silentAfter = 3;
    int64_t silentTryMs = 10000;
    // What carries the frames; empty: the device name decides.
    std::function<std::unique_ptr<Port>()> port;
};

// Probe: the engine's own echo probe, no request of the driver's.
enum class RequestKind { Cyclic, Write, Once, Other, Probe };

// One exchange on the line, as the trace shows it.
struct Exchange
{
    RequestKind kind = RequestKind::Other;
    QByteArray sent;
    QByteArray received;
    int replyLength = 0;   // what the driver awaited; 0 for a broadcast
    int code = 0;          // DataCom's result: LN_DATACOM_GOOD, LN_DATACOM_RETRY, or a given-up code
    std::string area;
    AreaId areaId = AREA_COUNT;  // the same area, found once per change of area
    int address = 0, length = 0, station = 0, rwMode = 0;
    int requestType = 0, requestId = 0;
    int discarded = 0;     // stale bytes dropped before the request went out
    int late = 0;          // of them, late replies the line waited for
    int foreign = 0;       // frames of other requests set aside while listening
    int dropped = 0;       // bytes that started no frame while listening (noise)
    int64_t replyUs = -1;  // from the end of sending to the end of the reply; -1: none came
    Cause cause = Cause::None;  // why it failed, from the bytes that came
    int unexpected = 0;    // whole frames before the request where none was owed (copies of answers)
    int copies = 0;        // byte-exact copies of the request set aside while the echo was not known
};

// A completion the driver reported through its callback.
struct Completion
{
    int requestType, requestId, status;  // an LN_FinishStatus
};

// What follows the engine beside its caller (the Modbus TCP server's backend):
// registered once with observe(), it sees every write queued, every exchange
// and every completion taken. The engine makes each call itself, so forgetting
// one (which broke --serve without a compile error) is no longer possible.
struct PassResult;

class EngineObserver
{
public:
    virtual ~EngineObserver() = default;
    // A write the driver queued, on the thread that called write(), before
    // write() returns; no lock of the engine's is held.
    virtual void wrote(const Variable &v, int id) = 0;
    // Every exchange and echo probe, on the cycle thread, before onExchange.
    virtual void exchanged(const Exchange &e) = 0;
    // What takeCompletions() took: the observer keeps its own requests'
    // completions and returns the others, for the next observer and at last
    // takeCompletions()'s caller.
    virtual std::vector<Completion> completed(const std::vector<Completion> &all) = 0;
    // A poll pass ended, on the cycle thread, before pass() returns.
    virtual void passed(const PassResult &) { }
};

struct Counters
{
    int64_t sent = 0;      // frames sent
    int64_t received = 0;  // replies that came (good or not)
    int64_t errors = 0;    // exchanges that failed: no reply, bad length, bad CRC
    int64_t retries = 0;   // of them, the ones sent again
    int64_t giveUps = 0;   // requests given up
    int64_t stale = 0;     // stale bytes discarded before requests
    int64_t late = 0;      // late replies set aside before requests
    int64_t foreign = 0;   // replies of another station or function set aside
    int64_t dropped = 0;   // bytes that started no frame, discarded while listening
    int64_t outages = 0;   // times the link went down: a request given up, or the device gone
    int64_t unexpected = 0;  // whole frames where no answer was owed: an answer delivered twice
    int64_t skipped = 0;     // cyclic requests of silent stations answered "no reply" without the line
    int64_t byCause[static_cast<int>(Cause::Other) + 1] = {};  // failed exchanges by cause
};

// One station's link, on a line that may carry several.
struct StationLink
{
    bool up = true;         // its last request finished was not given up
    bool silent = false;    // backed off: tried once every silentTryMs
    bool answered = false;  // it answered at least once
    int giveUpsInRow = 0;
    int64_t nextTryMs = 0;  // silent: when its next block goes on the line
    int64_t giveUps = 0;    // requests given up (skipped ones not counted)
    int64_t outages = 0;    // times its link went down
    int64_t skipped = 0;
};

// One poll pass: every block of the read list read once.
struct PassResult
{
    bool complete = false;  // every block of the read list was finished
    bool ok = false;        // and nothing was given up on the way
    double ms = 0;
    int frames = 0;
    int retries = 0;
    int giveUps = 0;
    int skipped = 0;          // blocks of silent stations not put on the line
    bool lineGaveUp = false;  // a request that went on the line was given up
};

class PollEngine
{
public:
    explicit PollEngine(EngineConfig config);
    ~PollEngine();
    PollEngine(const PollEngine &) = delete;
    PollEngine &operator=(const PollEngine &) = delete;

    // Loads the driver and sets it up. Returns false with a message.
    bool loadDriver(std::string *message);
    // Opens the serial line, and with echo auto finds out whether it
    // echoes; the error says why it cannot be used.
    OpenError openLine(std::string *message);
    bool echoing() const { return line_.echo(); }
    void setDevice(const std::string &device) { config_.serial.device = device; }
    // Something to see every frame and byte on the line (a capture), or none.
    void setTap(LineTap *tap) { line_.setTap(tap); }
    const DriverLibrary &driver() const { return lib_; }
    const EngineConfig &config() const { return config_; }

    bool parse(const std::string &text, bool allowValues, Variable *out, std::string *message) const;
    // Hands the variables to the driver's read planning; returns the blocks.
    int setVariables(const std::vector<Variable> &vars);
    int blocks() const { return blocks_; }
    // Stations the host will talk to (the read list's are taken by
    // setVariables): each has its link, and the echo probe asks them.
    void nameStations(const std::vector<Variable> &vars);

    // Queues a write (writeMode 2); returns its requestId, or -1 if refused.
    int write(const Variable &v);
    // Queues a one-shot read; returns its requestId, or -1 if refused.
    int readOnce(const Variable &v);
    // The mirror's values of a variable: 0/1 per bit, 0..65535 per register.
    std::vector<int> values(const Variable &v) const;

    // One turn of the cycle; false when the driver had nothing to send, or
    // the device is gone (then it tries to reopen it, about once a second).
    bool step(Exchange *out = nullptr);
    // Runs until every block of the read list has been finished once (or,
    // with no read list, until nothing is left to send); bounded by maxMs,
    // and cut short while the device is gone.
    PassResult pass(int64_t maxMs = 60000);
    // The pass pass() is running, as far as it came (for a status shown
    // in the middle of it).
    PassResult currentPass() const;
    // Runs until no write or one-shot read waits for its callback.
    bool settle(int64_t maxMs);

    // The observers (the server's backend, the web page), at most
    // kMaxObservers, each called in the order added: one is added before
    // requests are queued from other threads, and removed before it goes.
    // False when every place is taken.
    bool observe(EngineObserver *observer);
    void unobserve(EngineObserver *observer);
    static constexpr int kMaxObservers = 4;

    void requestStop() { stop_ = true; }
    bool stopRequested() const { return stop_.load(); }

    // The completions since the last call, less the observers' own.
    std::vector<Completion> takeCompletions();
    int pending() const;    // writes and one-shot reads not yet called back
    // Waits until a write or one-shot read was queued since the last call
    // (from another thread: a server's client), or ms.
    void waitForRequest(int64_t ms);
    // Every station's link up, and the device there.
    bool linkUp() const;
    bool linkUp(int station) const;
    // The stations of the read list (or the default one) and their links.
    std::map<int, StationLink> stationLinks() const;
    // The age past which a value is not valid: EngineConfig::maxAgeMs, or
    // interval + 2 x pass + (retries + 1) x timeout, the pass the median of
    // the last kPassHistory complete ones with nothing given up on the line
    // (before the first, blocks x (retries + 1) x timeout), and at least
    // kMinMaxAgeMs.
    int64_t maxAgeMs() const;
    static const int kPassHistory = 9;
    static const int64_t kMinMaxAgeMs = 1000;
    // With echo auto: whether the probe has told if the line echoes.
    bool echoKnown() const { return echoKnown_; }
    bool deviceGone() const { return deviceGone_; }
    Counters counters() const;
    // Whether the variable's value was read well in its blocks' last
    // attempts, and its age.
    Validity validity(const Variable &v) const;
    // Whether a write to some element of the variable is queued or in
    // flight: its value is in the mirror, not yet confirmed.
    bool writing(const Variable &v) const;
    // The read list's blocks and their figures so far.
    std::map<BlockKey, BlockRecord> blockRecords() const;

    // Called on the cycle thread after every exchange.
    std::function<void(const Exchange &)> onExchange;
    // One line for the user when the line changes: echo found, device gone,
    // device back.
    std::function<void(const std::string &)> onNotice;

    // The callback's entry; routes to the engine that owns the context.
    static void Callback(int context, int requestType, int requestId, int status);

private:
    int64_t nowMs() const { return config_.clock() / 1000000; }
    void notice(const std::string &text);
    void useEcho();
    bool findEcho();
    EchoFinding probe(int station, bool *answered);
    bool lineReady();
    void noteLoss();
    void count(const Exchange &e, int64_t seq, int64_t askedMs);  // askedMs: when its request went out
    void tallyPass(const Exchange &e);
    int enqueueWrite(const Variable &v);
    void exchanged(const Exchange &e);
    void noteQueued();
    std::string noteStation(const Exchange &e, int64_t seq);  // under lock_; a notice, or empty
    bool otherStationUp(int station) const;                   // under lock_
    bool skipSilent(int station);
    void skip(Exchange *e);
    int64_t maxAgeLocked() const;
    std::vector<int> probeStations() const;

    EngineConfig config_;
    DriverLibrary lib_;
    RtuLine line_;
    ComInfo info_;
    int context_ = 0;
    int blocks_ = 0;
    QString lastArea_;  // the area of the last request, its text and its id
    std::string lastAreaText_;
    AreaId lastAreaId_ = AREA_COUNT;
    int writeCount_ = 0;   // the driver numbers SetRegisterData calls from 0
    int64_t exchangeSeq_ = 0;  // requests sent, probes included; guarded by lock_
    int onceCount_ = 0;
    std::mutex writeSerial_;   // one write at a time, so the numbering holds
    std::array<std::atomic<EngineObserver *>, kMaxObservers> observers_{};
    std::atomic<bool> stop_{ false };
    std::atomic<bool> deviceGone_{ false };
    std::atomic<bool> echoKnown_{ true };
    int64_t nextReopenMs_ = 0;
    BlockKey lastGood_;        // the cyclic block of the last good exchange
    bool lastGoodCyclic_ = false;
    mutable std::mutex lock_;  // guards what follows
    std::vector<Completion> completions_;
    int pending_ = 0;
    std::condition_variable queuedSignal_;
    bool queuedSince_ = false;  // a request was queued since waitForRequest()
    Counters counters_;
    PassResult pass_;
    int passFinished_ = 0;
    bool passOk_ = true;
    int64_t passStartNs_ = 0;
    int plannedBlocks_ = 0;                // blocks_, for the server's thread
    std::vector<int64_t> passTimesNs_;     // the last complete passes that gave up nothing on the line
    std::map<int, StationLink> stations_;  // the read list's, and every station talked to since
    BlockLog blockLog_;
};

// The requestType the engine gives one-shot reads (writes carry 0).
const int kOnceRequestType = 1;

} // namespace lnpoll

#endif
