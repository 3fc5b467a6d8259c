// Finding a controller whose settings nobody wrote down: each station of a
// range, at the given line settings or at every common rate and character
// format, gets one short read that every LN answers (one register of V, with
// data or an exception). A good reply from a station is a find; bytes that
// make no good reply at some settings are a hint (wrong format, or noise),
// and the station that brought them is tried once more there.
//
// Most controllers sit at a low station number, so over several settings the
// likeliest stations are tried at every settings first, then the rest of the
// range settings by settings.
//
// A reply carries its station, so a late answer heard while the next station
// is tried is still a find of the station that sent it: no try waits longer
// than it takes a reply to begin. A line runs at one setting, so the scan
// ends with the settings where something answered, unless asked for all.
#ifndef LN_POLL_STATION_SCAN_H
#define LN_POLL_STATION_SCAN_H

#include "modbus_rtu.h"
#include "rtu_line.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lnpoll {

// How long a station may take to begin its answer, unless --scan-timeout
// says otherwise: 8 ms.
const int64_t kScanTurnaroundUs = 8000;
// The last of the likeliest stations, 1..10: a controller leaves the factory
// at station 1, and a line's few are numbered from there.
const int kLikelyLastStation = 10;

struct ScanPlan
{
    std::vector<LineSettings> settings;  // tried in turn
    int firstStation = lnmodbus::kFirstStation, lastStation = lnmodbus::kLastStation;
    // How long a station may take to begin its answer once the request has
    // left the line and the silent interval that ends it has passed.
    int64_t turnaroundUs = kScanTurnaroundUs;
    // With several settings: stations up to this one at every settings
    // first, then the rest of the range (0: the range in one pass).
    int likelyLast = kLikelyLastStation;
    int tries = 1;             // per station and settings, unless it answers first
    bool allSettings = false;  // go on after a find
    // Find out whether the line echoes (a 2-wire adapter), once a scan: the
    // adapter hands back our bytes at any settings.
    bool findEcho = true;
    bool echo = false;  // else: whether it does
};

struct ScanFind
{
    int station = 0;
    LineSettings settings;
    bool exception = false;  // it answered with an exception, still a controller
};

struct ScanHint
{
    LineSettings settings;
    int replies = 0;           // tries that brought bytes but no good reply
    std::vector<int> retried;  // stations tried once more after such bytes
};

// The stations one pass tries at each settings.
struct ScanPass
{
    int from = 0, to = 0;
};

struct ScanProgress
{
    const LineSettings *settings = nullptr;
    int station = 0;
    long tried = 0, total = 0;  // tries over the whole plan
    int64_t leftUs = 0;         // estimated time to the end of the plan
};

struct ScanSummary
{
    std::vector<ScanPass> passes;  // of the plan
    // Per pass begun, the settings its stations were gone through at.
    std::vector<std::vector<LineSettings>> passTried;
    std::vector<LineSettings> tried;  // settings whose whole station range was gone through
    long tries = 0;
    int64_t elapsedUs = 0;
    std::vector<ScanFind> finds;
    std::vector<ScanHint> hints;
    bool interrupted = false;  // a stop came before the plan was through
    // Then where: the pass and the plan's settings (an index) whose
    // stations were not all tried, and the first station not tried there.
    int stoppedPass = -1;
    int stoppedSettings = -1;
    int stoppedStation = 0;
};

// The character formats a settings scan tries at each rate unless told:
// 8E1, 8N1, 8O1, 8N2 (only data bits, parity and stop bits are read).
std::vector<lnserial::LineFormat> CommonFormats();
// The given settings' device and pause at each common rate and format, in
// the order a scan tries them: 19200, 9600, 38400, 57600, 115200, 4800, 2400,
// 1200, each at the formats in their order.
std::vector<LineSettings> CommonSettings(const LineSettings &base,
                                         const std::vector<lnserial::LineFormat> &formats = CommonFormats());
// The plan's passes: with several settings and a range past the likeliest
// stations, those first and then the rest; else the range.
std::vector<ScanPass> ScanPasses(const ScanPlan &plan);
// "19200 8E1"
std::string SettingsName(const LineSettings &s);
// The estimated wire time of one unanswered try.
int64_t TryCostUs(const LineSettings &s, const ScanPlan &plan);
// The estimated time of a whole settings on a serial line: each station's
// try, the listen for a late answer after the last one (one try more), and
// the reopening at these settings.
int64_t SettingsCostUs(const LineSettings &s, const ScanPlan &plan);
// The same for the stations of one pass.
int64_t PassSettingsCostUs(const LineSettings &s, const ScanPlan &plan, const ScanPass &pass);
// A pass at every settings of the plan.
int64_t PassCostUs(const ScanPlan &plan, const ScanPass &pass);

class StationScan
{
public:
    std::function<void(const ScanProgress &)> onTry;
    std::function<void(const ScanFind &)> onFind;
    std::function<void(const ScanHint &)> onHint;

    // Runs the plan; the number of finds, or -1 when the device cannot be
    // opened at some settings (then *message says why).
    int run(const ScanPlan &plan, const std::atomic<bool> &stop, std::string *message);
    const ScanSummary &summary() const { return summary_; }

private:
    struct Heard;
    void listen(RtuLine &line, const LineSettings &s, int station, int64_t firstByteUs, const ScanPlan &plan,
                Heard *heard);
    bool trySettings(const ScanPlan &plan, const LineSettings &s, const ScanPass &pass, int64_t costUs, int64_t laterUs,
                     ScanProgress *progress, const std::atomic<bool> &stop, int *finds, std::string *message);

    ScanSummary summary_;
    bool echoKnown_ = false;  // the echo probe told one way or the other
    bool echo_ = false;       // and it echoes
};

} // namespace lnpoll

#endif
