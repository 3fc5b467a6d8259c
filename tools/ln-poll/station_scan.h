// Finding a controller whose settings nobody wrote down: each station of a
// range, at the given line settings or at every common rate and character
// format, gets one short read that every LN answers (one register of V, with
// data or an exception). A good reply from the station is a find; bytes that
// make no good reply at some settings are a hint (wrong format, or noise).
#ifndef LN_POLL_STATION_SCAN_H
#define LN_POLL_STATION_SCAN_H

#include "serial_line.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lnpoll {

struct ScanPlan
{
    std::vector<SerialSettings> settings;  // tried in turn
    int firstStation = 1, lastStation = 247;
    int64_t tryTimeoutUs = 80000;          // per station and settings
    bool findEcho = true;                  // find out at each settings whether the line echoes
    bool echo = false;                     // else: whether it does (a 2-wire adapter)
};

struct ScanFind
{
    int station = 0;
    SerialSettings settings;
    bool exception = false;  // it answered with an exception, still a controller
};

struct ScanHint
{
    SerialSettings settings;
    int replies = 0;  // tries that brought bytes but no good reply
};

// The given settings' device and pause, at each common rate and format.
std::vector<SerialSettings> CommonSettings(const SerialSettings &base);
// "19200 8E1"
std::string SettingsName(const SerialSettings &s);

class StationScan
{
public:
    std::function<void(const SerialSettings &, int station)> onTry;
    std::function<void(const ScanFind &)> onFind;
    std::function<void(const ScanHint &)> onHint;

    // Runs the plan; the number of finds, or -1 when the device cannot be
    // opened at some settings (then *message says why).
    int run(const ScanPlan &plan, const std::atomic<bool> &stop, std::string *message);

private:
    enum class Answer { None, Good, Exception, Garbled };
    Answer tryStation(SerialLine &line, int station, int64_t timeoutUs);
};

} // namespace lnpoll

#endif
