// A bench without hardware: ln-poll's engine on one end of an emulated line
// (ln-line, with the wire's timing and an adapter's faults), the simulated
// controller on the other.
#ifndef LN_TEST_BENCH_FIXTURE_H
#define LN_TEST_BENCH_FIXTURE_H

#include "line_emulator.h"
#include "line_log.h"
#include "link_fixture.h"
#include "ln_sim.h"
#include "poll_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

struct BenchSettings : HostSettings
{
    int baud = 19200;
    lnline::LineOptions line;         // its format is set from baud
    int lateGuardMs = -1;
    lnpoll::EchoMode echo = lnpoll::EchoMode::Auto;
    bool stopped = false;             // the controller does not answer from the start
    bool log = false;
};

class Bench
{
public:
    explicit Bench(BenchSettings s = BenchSettings())
    {
        char dir[] = "/tmp/ln-bench-XXXXXX";
        if (!mkdtemp(dir)) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        dir_ = dir;
        s.line.format.baud = s.baud;
        // ln-sim sets its line with plain tcsetattr, which a pseudo-terminal
        // refuses for a parity bit: the bench runs 8N1.
        s.line.format.parity = 'N';
        format = s.line.format;
        if (s.log)
            s.line.logPath = logPath();
        line.reset(new lnline::LineEmulator(s.line));
        std::string message;
        if (!line->start(dir_ + "/master", dir_ + "/slave", &message)) {
            ADD_FAILURE() << message;
            return;
        }
        lnsim::Options so;
        so.stations = s.stations;
        // ln-sim ends a request at its length; the pause it allows inside
        // one covers this machine's scheduling of the line's thread too.
        so.minGapMs = 20;
        sim.reset(new lnsim::Simulator(so));
        if (s.stopped)
            sim->stop();
        const lnserial::LineFormat &f = s.line.format;
        if (!sim->openDevice(line->slaveLink(), f.baud, f.parity, f.stopBits, &message)) {
            ADD_FAILURE() << message;
            return;
        }
        lnpoll::EngineConfig c;
        c.serial.format = f;
        c.lateGuardMs = s.lateGuardMs;
        c.echo = s.echo;
        // Set before the line opens, which tells whether the adapter echoes.
        engine = StartEngine(line->masterLink(), s, c, [this](lnpoll::PollEngine &e) {
            e.onNotice = [this](const std::string &text) {
                std::lock_guard<std::mutex> lock(noticesLock_);
                notices_.push_back(text);
            };
        });
        ok = engine != nullptr;
    }
    ~Bench()
    {
        engine.reset();
        sim.reset();
        line.reset();
        unlink(logPath().c_str());
        rmdir(dir_.c_str());
    }

    std::string logPath() const { return dir_ + "/line.log"; }
    std::vector<std::string> notices()
    {
        std::lock_guard<std::mutex> lock(noticesLock_);
        return notices_;
    }
    int noticesWith(const std::string &needle)
    {
        int n = 0;
        for (const std::string &t : notices())
            n += t.find(needle) != std::string::npos;
        return n;
    }

    lnpoll::Variable var(const std::string &text, bool allowValues = false)
    {
        return ParseVariable(*engine, text, allowValues);
    }
    std::vector<lnpoll::Variable> vars(const std::vector<std::string> &texts) { return ParseVariables(*engine, texts); }
    std::vector<int> controller(const lnpoll::Variable &v) { return ControllerValues(*sim, *engine, v); }
    // Distinct values in every register and bit of the variables, per station.
    void fill(const std::vector<lnpoll::Variable> &vars)
    {
        for (const lnpoll::Variable &v : vars) {
            const int station = engine->config().multi ? v.station : -1;
            for (int i = 0; i < v.count; ++i) {
                const int value = (v.address * 37 + i * 101 + v.station * 4099 + 11) & 0xFFFF;
                if (v.bit)
                    sim->setBit(v.area, v.address + i, (value >> 2) & 1, station);
                else
                    sim->setWord(v.area, v.address + i, value, station);
            }
        }
    }
    // True when the mirror holds the controller's values for every variable.
    bool mirrorRight(const std::vector<lnpoll::Variable> &vars)
    {
        bool right = true;
        for (const lnpoll::Variable &v : vars) {
            const bool same = engine->values(v) == controller(v);
            EXPECT_TRUE(same) << v.text;
            right = right && same;
        }
        return right;
    }

    lnserial::LineFormat format;  // the line's, as both ends set it
    std::unique_ptr<lnline::LineEmulator> line;
    std::unique_ptr<lnsim::Simulator> sim;
    std::unique_ptr<lnpoll::PollEngine> engine;
    bool ok = false;

private:
    std::string dir_;
    std::mutex noticesLock_;
    std::vector<std::string> notices_;
};

#endif
