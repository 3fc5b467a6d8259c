// The engine's judgement of its stations and values: each station's link,
// the back-off of a station that stays silent, the validity of a value when
// it is shown or served, and the maximum age it is judged by.
#include "poll_engine.h"

#include "modbus_rtu.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace lnpoll {

// Called under lock_ for every exchange that finished a request.
std::string PollEngine::noteStation(const Exchange &e, int64_t seq)
{
    if (e.code == LN_DATACOM_RETRY || e.station == lnmodbus::kBroadcastStation)
        return "";
    StationLink &s = stations_[e.station];
    if (e.code == LN_DATACOM_GOOD) {
        const bool was = s.silent;
        s.up = true;
        s.answered = true;
        s.silent = false;
        s.giveUpsInRow = 0;
        return was ? "station " + std::to_string(e.station) + " answers again" : "";
    }
    ++s.giveUps;
    ++s.giveUpsInRow;
    blockLog_.loss(e.station, seq);
    if (s.up) {
        s.up = false;
        ++s.outages;
        ++counters_.outages;
    }
    if (s.silent) {
        s.nextTryMs = nowMs() + config_.silentTryMs;
        return "";
    }
    if (!config_.multi || s.giveUpsInRow < config_.silentAfter || !otherStationUp(e.station))
        return "";
    s.silent = true;
    s.nextTryMs = nowMs() + config_.silentTryMs;
    char every[32];
    snprintf(every, sizeof every, "%g", static_cast<double>(config_.silentTryMs) / 1000);
    return "station " + std::to_string(e.station) + " silent: tried every " + every + " s";
}

// Under lock_. A station never talked to yet says nothing of the line.
bool PollEngine::otherStationUp(int station) const
{
    for (const auto &s : stations_) {
        if (s.first != station && s.second.up && s.second.answered)
            return true;
    }
    return false;
}

// A silent station's cyclic block goes on the line only when its try is
// due, and only while another station answers: when none does, the line
// itself is the likelier fault, and every station is polled as usual.
bool PollEngine::skipSilent(int station)
{
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = stations_.find(station);
    if (it == stations_.end() || !it->second.silent)
        return false;
    return nowMs() < it->second.nextTryMs && otherStationUp(station);
}

// Answers the driver's frame as "no reply", through its retries, without
// the line: the driver has one read list and one link, and this is how the
// host keeps a silent station from costing every pass its timeouts.
void PollEngine::skip(Exchange *e)
{
    int code = LN_DATACOM_RETRY;
    QByteArray none;
    for (int i = 0; i <= config_.retries + 1 && code == LN_DATACOM_RETRY; ++i) {
        if (i > 0 && lib_.ComCommunication() == nullptr)
            break;
        code = lib_.DataCom(&none);
    }
    std::lock_guard<std::mutex> lock(lock_);
    ++counters_.skipped;
    ++stations_[e->station].skipped;
    ++pass_.skipped;
    ++passFinished_;
    passOk_ = false;
    pass_.complete = blocks_ > 0 && passFinished_ >= blocks_;
    pass_.ok = false;
    pass_.ms = static_cast<double>(config_.clock() - passStartNs_) / 1e6;
}

Validity PollEngine::validity(const Variable &v) const
{
    const bool gone = deviceGone_;
    std::lock_guard<std::mutex> lock(lock_);
    Validity out = blockLog_.validity(v, nowMs(), maxAgeLocked());
    // With the device gone, no value is the controller's now.
    out.valid = out.valid && !gone;
    return out;
}

bool PollEngine::writing(const Variable &v) const
{
    std::lock_guard<std::mutex> lock(lock_);
    return blockLog_.writing(v);
}

int64_t PollEngine::maxAgeMs() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return maxAgeLocked();
}

int64_t PollEngine::maxAgeLocked() const
{
    if (config_.maxAgeMs > 0)
        return config_.maxAgeMs;
    // One request through all its tries: what a retry on a healthy line may add.
    const int64_t chainMs = static_cast<int64_t>((config_.retries + 1) * config_.timeoutS * 1000);
    int64_t passMs = std::max(plannedBlocks_, 1) * chainMs;
    if (!passTimesNs_.empty()) {
        std::vector<int64_t> times = passTimesNs_;
        std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
        passMs = times[times.size() / 2] / 1000000;
    }
    // Never under a second: a host's own hiccups (a loaded machine, a slow
    // terminal) must not make a healthy fast line's values flicker.
    const int64_t least = kMinMaxAgeMs;
    return std::max(least, config_.intervalMs + 2 * passMs + chainMs);
}

bool PollEngine::linkUp() const
{
    if (deviceGone_)
        return false;
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto &s : stations_) {
        if (!s.second.up)
            return false;
    }
    return true;
}

bool PollEngine::linkUp(int station) const
{
    if (deviceGone_)
        return false;
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = stations_.find(station);
    return it == stations_.end() || it->second.up;
}

std::map<int, StationLink> PollEngine::stationLinks() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return stations_;
}

std::map<BlockKey, BlockRecord> PollEngine::blockRecords() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return blockLog_.blocks();
}

}  // namespace lnpoll
