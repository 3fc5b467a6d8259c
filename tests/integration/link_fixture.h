// A driver (through ln-poll's engine) and the simulated controller, joined by
// a pseudo-terminal pair.
#ifndef LN_LINK_FIXTURE_H
#define LN_LINK_FIXTURE_H

#include "ln_sim.h"
#include "poll_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// A variable in the editor's form, as the engine parses it.
inline lnpoll::Variable ParseVariable(const lnpoll::PollEngine &engine, const std::string &text,
                                      bool allowValues = false)
{
    lnpoll::Variable v;
    std::string message;
    EXPECT_TRUE(engine.parse(text, allowValues, &v, &message)) << message;
    return v;
}

inline std::vector<lnpoll::Variable> ParseVariables(const lnpoll::PollEngine &engine,
                                                    const std::vector<std::string> &texts)
{
    std::vector<lnpoll::Variable> out;
    for (const std::string &t : texts)
        out.push_back(ParseVariable(engine, t));
    return out;
}

// What the controller holds for a variable, in the engine's units.
inline std::vector<int> ControllerValues(const lnsim::Simulator &sim, const lnpoll::PollEngine &engine,
                                         const lnpoll::Variable &v)
{
    std::vector<int> out;
    const int station = engine.config().multi ? v.station : -1;
    for (int i = 0; i < v.count; ++i)
        out.push_back(v.bit ? sim.bit(v.area, v.address + i, station) : sim.word(v.area, v.address + i, station));
    return out;
}

// What a test sets on the host's side, on either bench.
struct HostSettings
{
    std::vector<int> stations{ 1 };
    bool multi = false;
    int retries = 2;
    int block = 32;
    // Roomy, so a loaded machine (three suites under ctest -j on two cores)
    // does not turn a slow answer into a retry; only the test that waits
    // through many timeouts shortens it.
    double timeoutS = 1.0;
};

// The pseudo-terminal link has nothing of its own to set.
using LinkSettings = HostSettings;

// ln-poll's engine on `device` with the host's settings over `c` (the line's
// format, the engine's other knobs), its driver loaded and its line open;
// `prepare` sees it before it loads anything. Null, the test failed, when a
// step fails.
inline std::unique_ptr<lnpoll::PollEngine> StartEngine(
    const std::string &device, const HostSettings &s = HostSettings(), lnpoll::EngineConfig c = lnpoll::EngineConfig(),
    const std::function<void(lnpoll::PollEngine &)> &prepare = nullptr)
{
    c.serial.device = device;
    c.library = LN_LIBRARY_PATH;
    c.station = s.stations.front();
    c.multi = s.multi;
    c.retries = s.retries;
    c.block = s.block;
    c.timeoutS = s.timeoutS;
    c.turnaroundMs = 20;
    std::unique_ptr<lnpoll::PollEngine> engine(new lnpoll::PollEngine(c));
    if (prepare)
        prepare(*engine);
    std::string message;
    if (!engine->loadDriver(&message)) {
        ADD_FAILURE() << message;
        return nullptr;
    }
    if (engine->openLine(&message) != lnpoll::OpenError::None) {
        ADD_FAILURE() << message;
        return nullptr;
    }
    return engine;
}

class Link
{
public:
    explicit Link(const LinkSettings &s = LinkSettings())
    {
        lnsim::Options so;
        so.stations = s.stations;
        sim.reset(new lnsim::Simulator(so));
        std::string message;
        if (!sim->openPty(&message)) {
            ADD_FAILURE() << message;
            return;
        }
        engine = StartEngine(sim->devicePath(), s);
        ok = engine != nullptr;
    }
    ~Link()
    {
        // The host lets go of the line before the controller goes away.
        engine.reset();
        sim.reset();
    }

    lnpoll::Variable var(const std::string &text, bool allowValues = false)
    {
        return ParseVariable(*engine, text, allowValues);
    }
    std::vector<lnpoll::Variable> vars(const std::vector<std::string> &texts) { return ParseVariables(*engine, texts); }
    std::vector<int> controller(const lnpoll::Variable &v) { return ControllerValues(*sim, *engine, v); }

    std::unique_ptr<lnsim::Simulator> sim;
    std::unique_ptr<lnpoll::PollEngine> engine;
    bool ok = false;
};

#endif
