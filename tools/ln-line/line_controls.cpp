// The controls of a running line (ln-line's control FIFO and the tests call
// them): the cable, the master's device, echo, faults, chunking; and
// LineEmulator's own functions, which hand over to its Worker.
#include "line_worker.h"

#include <algorithm>
#include <cstdio>

namespace lnline {

namespace {

// Shortest form for the log, so a rate of 0.01 is written "0.01", where std::to_string would give
// "0.010000".
std::string RateText(double rate)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", rate);
    return buffer;
}

} // namespace

// Repeating the present state logs nothing. Bytes already on the wire are not removed here:
// sendDue() loses each one that comes due while `pulled` is still set, and readEnd() loses those
// read meanwhile.
void LineEmulator::Worker::pull(bool on)
{
    std::lock_guard<std::mutex> g(lock);
    if (pulled == on)
        return;
    pulled = on;
    controlEvent(on ? "pull" : "plug");
    wake();
}

void LineEmulator::Worker::vanish()
{
    std::lock_guard<std::mutex> g(lock);
    if (!master_.isOpen())
        return;
    master_.close();
    // Chunks still waiting belong to the device that went away; left here, they would be handed to
    // the one comeBack() opens.
    adapter_.clear();
    controlEvent("vanish");
    wake();
}

// True without doing anything if the master is present or the line was never started (no link name
// yet). `error` must not be null, as the failure is also logged from it.
bool LineEmulator::Worker::comeBack(std::string *error)
{
    std::lock_guard<std::mutex> g(lock);
    if (master_.isOpen() || masterLink.empty())
        return true;
    const bool back = master_.open(masterLink, options_.format, error);
    if (back)
        controlEvent("return " + master_.devicePath());
    else
        controlEvent("return failed: " + *error);
    wake();
    return back;
}

void LineEmulator::Worker::setEcho(bool on)
{
    std::lock_guard<std::mutex> g(lock);
    options_.echo = on;
    controlEvent(on ? "echo on" : "echo off");
    wake();
}

// Applies to bytes read from now on: readEnd() passes the rate on as it schedules each byte, so
// those already queued keep what was drawn for them.
void LineEmulator::Worker::setNoise(double rate)
{
    std::lock_guard<std::mutex> g(lock);
    options_.noise = rate;
    controlEvent("noise " + RateText(rate));
    wake();
}

void LineEmulator::Worker::setDrop(double rate)
{
    std::lock_guard<std::mutex> g(lock);
    options_.drop = rate;
    controlEvent("drop " + RateText(rate));
    wake();
}

void LineEmulator::Worker::setChunking(int chunk, int latencyMs)
{
    std::lock_guard<std::mutex> g(lock);
    // Negative values become 0 before use, so the adapter and the log get the same numbers: (-5,
    // 20) is logged as "latency 0 20".
    options_.chunk = std::max(0, chunk);
    options_.latencyMs = std::max(0, latencyMs);
    adapter_.configure(options_.chunk, options_.latencyMs);
    controlEvent("latency " + std::to_string(options_.chunk) + " " + std::to_string(options_.latencyMs));
    wake();
}

// settingsDiffer() looks at the flag at the next burst, so the thread need not be woken.
void LineEmulator::Worker::setCheckSettings(bool on)
{
    std::lock_guard<std::mutex> g(lock);
    options_.checkSettings = on;
}

LineEmulator::LineEmulator(LineOptions options) : worker_(new Worker(std::move(options))) {}

// Defined here, where Worker is a complete type, as unique_ptr needs to delete it; ~Worker() then
// stops the thread.
LineEmulator::~LineEmulator() = default;

bool LineEmulator::start(const std::string &masterLink, const std::string &slaveLink, std::string *error)
{
    return worker_->start(masterLink, slaveLink, error);
}

void LineEmulator::stop()
{
    worker_->stop();
}

// Read without the lock: start() sets the name before the thread exists, and no control changes
// it.
const std::string &LineEmulator::masterLink() const
{
    return worker_->masterLink;
}

const std::string &LineEmulator::slaveLink() const
{
    return worker_->slaveLink;
}

void LineEmulator::pullCable()
{
    worker_->pull(true);
}

void LineEmulator::plugCable()
{
    worker_->pull(false);
}

bool LineEmulator::cablePlugged() const
{
    std::lock_guard<std::mutex> g(worker_->lock);
    return !worker_->pulled;
}

void LineEmulator::vanishMaster()
{
    worker_->vanish();
}

bool LineEmulator::returnMaster(std::string *error)
{
    std::string ignored;
    // comeBack() writes through its pointer, so a caller who passes none gets a local string.
    return worker_->comeBack(error ? error : &ignored);
}

bool LineEmulator::masterPresent() const
{
    std::lock_guard<std::mutex> g(worker_->lock);
    return worker_->masterPresent();
}

void LineEmulator::setEcho(bool on)
{
    worker_->setEcho(on);
}

void LineEmulator::setNoise(double rate)
{
    worker_->setNoise(rate);
}

void LineEmulator::setDrop(double rate)
{
    worker_->setDrop(rate);
}

void LineEmulator::setChunking(int chunk, int latencyMs)
{
    worker_->setChunking(chunk, latencyMs);
}

void LineEmulator::setCheckSettings(bool on)
{
    worker_->setCheckSettings(on);
}

// A copy made under the lock, so the counters belong together even while the thread is counting.
LineStats LineEmulator::stats() const
{
    std::lock_guard<std::mutex> g(worker_->lock);
    return worker_->stats;
}

int64_t LineEmulator::startNs() const
{
    return worker_->zeroNs;
}

} // namespace lnline
