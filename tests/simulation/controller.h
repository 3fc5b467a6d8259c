// The controller model, written for this test apart from the driver: its
// memory of coils and registers, its answers to what it hears, its
// misdeeds, and a record of every value it answered or carried out.
#ifndef LN_SIMULATION_CONTROLLER_H
#define LN_SIMULATION_CONTROLLER_H

#include "clock.h"
#include "sim.h"
#include "wire.h"

#include <QByteArray>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace sim {

// Where a value lives in the controller: coils and holding registers apart.
struct Cell
{
    bool coil;
    int address;
    bool operator<(const Cell &o) const { return coil != o.coil ? coil < o.coil : address < o.address; }
};

struct Stamp
{
    int64_t ns;
    int value;
};

class Controller
{
public:
    // Hears what the wire carries to it and answers on it.
    Controller(const Schedule &s, Clock *clock, Wire *wire);

    const std::map<Cell, std::vector<Stamp>> &replied() const { return replied_; }
    const std::map<Cell, std::vector<Stamp>> &applied() const { return applied_; }
    int value(const Cell &c) const;
    // Requests it heard garbled, yet with a good CRC.
    int forgedHeard() const { return forgedHeard_; }

private:
    void hear(const QByteArray &frame, const QByteArray &sent, int exchange);
    QByteArray answer(const QByteArray &frame, int64_t ns);

    const Schedule &s_;
    Clock &clock_;
    Wire &wire_;
    std::mt19937_64 rng_;
    int heard_ = 0;  // requests it took for itself
    std::map<int, int> regs_, coils_;
    std::map<Cell, std::vector<Stamp>> replied_, applied_;
    int liveValue_ = 0;
    int forgedHeard_ = 0;
};

}  // namespace sim

#endif
