// One soak: a controller with two stations behind a line, ln-poll's engine in
// multi-station mode reading every area of both, host threads writing,
// reading once, reading the mirror and rebuilding the read list, and faults
// all through. Every value the mirror shows and every callback is checked.
#ifndef LN_SOAK_SOAK_RUN_H
#define LN_SOAK_SOAK_RUN_H

#include "line_format.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace soak {

struct SoakOptions
{
    double seconds = 60;
    lnserial::LineFormat format;   // 19200 8E1 by default
    uint32_t seed = 1;
    int timeoutMs = 150;           // the host's reply timeout
    int retries = 2;
    std::string library;           // the driver; empty: beside the engine
    std::string logPath;           // the line's log, when the line is emulated
    std::string faults;            // "noise,late,...": the kinds drawn; empty for all
    int writeElements = 3;         // most bits or registers one SetRegisterData call writes
};

struct SoakResult
{
    double minutes = 0;
    int baud = 0;
    uint32_t seed = 0;
    std::string line;
    int64_t exchanges = 0, retries = 0, giveUps = 0, outages = 0;
    int64_t lateSetAside = 0, foreignSetAside = 0;  // by the engine, before or while listening
    std::map<std::string, int64_t> faults;
    int64_t controllerChanges = 0;
    int64_t writesMade = 0, writesDone = 0, writesGivenUp = 0, writesRefused = 0;
    int64_t oncesMade = 0, oncesDone = 0, oncesGivenUp = 0, rebuilds = 0, mirrorReads = 0;
    int64_t misreads = 0, lostWrites = 0, lostOnces = 0, extraCallbacks = 0, finalMismatches = 0;
    int64_t rssStartKiB = 0, rssWarmKiB = 0, rssEndKiB = 0;
    int64_t extendWarm = 0, extendEnd = 0, extendBound = 0;
    int64_t maxStepMs = 0, maxRecoveryMs = 0, stepBoundMs = 0, recoveryBoundMs = 0;
    int64_t stalls = 0;     // steps or recoveries over their bound
    std::vector<std::string> failures;  // one line each
    bool ok = false;
};

SoakResult RunSoak(const SoakOptions &options);
std::string ToJson(const SoakResult &r);

} // namespace soak

#endif
