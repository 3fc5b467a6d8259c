// Drawing a schedule from its seed, its text form, and shrinking a failing
// one to the fewest faults, requests and misdeeds that still fail.
#include "sim.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

namespace sim {

namespace {

// All of a schedule's draws come from one generator, so their order is part of what a seed means:
// a draw added or moved changes everything after it. The standard fixes the numbers of mt19937_64
// but not those of the distributions, so another standard library may draw another schedule from
// the same seed. The text form does not depend on this.
class Dice
{
public:
    explicit Dice(uint64_t seed) : rng_(seed) {}
    // Both ends are included, which is why pick() takes one off the size.
    int in(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    template <typename T> T pick(std::initializer_list<T> options)
    {
        return *(options.begin() + in(0, static_cast<int>(options.size()) - 1));
    }

private:
    std::mt19937_64 rng_;
};

// Station 0 means no "@" suffix. The ranges start at 0 to 240 and hold 1 to 14 registers, so none
// goes past V253.
std::string Registers(Dice &d, int station)
{
    std::string s = "V" + std::to_string(d.in(0, 240)) + ":" + std::to_string(d.in(1, 14));
    return station > 0 ? s + "@" + std::to_string(station) : s;
}

std::string Bits(Dice &d, int station)
{
    std::string s = "M" + std::to_string(d.in(0, 300)) + ":" + std::to_string(d.in(1, 30));
    return station > 0 ? s + "@" + std::to_string(station) : s;
}

// Items are drawn independently, so they may overlap or repeat.
std::string ReadList(Dice &d, int station)
{
    std::string list;
    const int n = d.in(1, 4);
    for (int i = 0; i < n; ++i)
        list += (i ? "," : "") + (d.chance(0.6) ? Registers(d, station) : Bits(d, station));
    return list;
}

// A write into or near what is read: values drawn so that one never
// written or read elsewhere shows.
std::string WriteText(Dice &d, const Schedule &s)
{
    // On a multi-station line a quarter of the writes go to station 0, the broadcast. There the
    // suffix is written even for 0, unlike in Registers() and Bits(), where 0 leaves it out.
    const int station = s.multi ? (d.chance(0.25) ? 0 : s.station) : 0;
    std::string area;
    int count;
    std::string what;
    if (d.chance(0.6)) {
        count = d.chance(0.4) ? 1 : d.in(2, 14);
        what = "V" + std::to_string(d.in(0, 240)) + ":" + std::to_string(count);
    } else {
        count = d.chance(0.5) ? 1 : d.in(2, 20);
        what = "M" + std::to_string(d.in(0, 300)) + ":" + std::to_string(count);
    }
    if (s.multi)
        what += "@" + std::to_string(station);
    what += "=";
    // The area letter decides the values: 0 or 1 for M, a full 16-bit number for V.
    const bool bits = what[0] == 'M';
    for (int i = 0; i < count; ++i)
        what += (i ? "," : "") + std::to_string(bits ? d.in(0, 1) : d.in(0, 65535));
    return what;
}

// A range a gateway client asks for: mostly inside one of the read list's
// items (served from the mirror), now and then across its end or anywhere
// (read once on the line).
std::string ClientRange(Dice &d, const Schedule &s)
{
    std::vector<std::string> items;
    for (size_t at = 0; at <= s.reads.size();) {
        size_t comma = s.reads.find(',', at);
        if (comma == std::string::npos)
            comma = s.reads.size();
        items.push_back(s.reads.substr(at, comma - at));
        at = comma + 1;
    }
    const std::string item = items[static_cast<size_t>(d.in(0, static_cast<int>(items.size()) - 1))];
    const int station = s.multi ? s.station : 0;
    const int how = d.in(0, 9);
    // One draw in ten asks anywhere. The length test sends an item too short to hold a letter, an
    // address, a colon and a count the same way, before it is taken apart below.
    if (how == 0 || item.size() < 4)
        return d.chance(0.5) ? Registers(d, station) : Bits(d, station);
    const char area = item[0];
    const int address = atoi(item.c_str() + 1);
    const int count = atoi(item.c_str() + item.find(':') + 1);
    // For the item "V10:4", from lies in 10 to 13; with 12, n is 1 or 2 and the range stays
    // inside. When how is 1, up to 4 more are added, so "V12:6" can come out and run past the end.
    // atoi stops at the colon or the "@", so a station suffix does no harm.
    const int from = d.in(address, address + count - 1);
    int n = d.in(1, address + count - from);
    if (how == 1)
        n += d.in(1, 4);
    std::string r = std::string(1, area) + std::to_string(from) + ":" + std::to_string(n);
    return station > 0 ? r + "@" + std::to_string(station) : r;
}

} // namespace

Schedule Draw(uint64_t seed)
{
    // The product wraps modulo 2^64. As the multiplier is odd, two different seeds never give the
    // generator the same start.
    Dice d(seed * 0x9E3779B97F4A7C15ull + 1);
    Schedule s;
    s.seed = seed;
    s.wire = d.chance(0.8);
    // The echo chance is not drawn at all for a stream, so a stream's later draws come one step
    // earlier in the sequence.
    s.lineEchoes = s.wire && d.chance(0.3);
    // Mode 0 in six of ten schedules; otherwise the mode agrees with the line, 1 where it echoes
    // and 2 where it does not.
    s.echoMode = d.chance(0.6) ? 0 : (s.lineEchoes ? 1 : 2);
    s.station = d.pick({ 1, 2, 5, 17, 247 });
    s.timeoutMs = d.pick({ 50, 100, 200, 300, 500 });
    s.retries = d.in(0, 3);
    s.block = d.pick({ 2, 4, 8, 16, 32 });
    s.multi = d.chance(0.2);
    const int to = s.timeoutMs * 1000;
    // Three bands of controller speed. With a 100 ms timeout, 55 of 100 answer within 0 to 40 ms,
    // 27 within 40 to 90 ms, and 18 after the timeout, at 100 to 170 ms.
    const int band = d.in(0, 99);
    if (band < 55)
        s.turnaroundUs = d.in(0, to * 4 / 10);
    else if (band < 82)
        s.turnaroundUs = d.in(to * 4 / 10, to * 9 / 10);
    else
        s.turnaroundUs = d.in(to, to * 17 / 10);
    // An answer later than twice the timeout is one RTU cannot tell from the
    // next request's: every answer, late ones too, comes before that.
    const int latest = to * 18 / 10;
    // Jitter keeps a controller in its class. One inside the timeout stays within nine tenths of
    // it: with 100 ms and a turnaround of 30 ms, jitter is at most 60 ms. Even at the shortest
    // timeout, 50 ms, that leaves 45 + 4 < 50, so run() counts it as timely. A slow one stays
    // within 1.8 timeouts.
    if (d.chance(0.5))
        s.jitterUs = s.turnaroundUs < to ? d.in(0, to * 9 / 10 - std::min(s.turnaroundUs, to * 9 / 10))
                                         : d.in(0, latest - s.turnaroundUs);
    s.probeAnswered = d.chance(0.9);
    s.tail = d.chance(0.05);
    s.reads = ReadList(d, s.multi ? s.station : 0);
    if (d.chance(0.3))
        s.liveRegister = d.in(0, 250);
    s.faultExchanges = d.in(5, 60);
    const int faults = d.in(0, 6);
    for (int i = 0; i < faults; ++i) {
        Fault f;
        f.exchange = d.in(0, s.faultExchanges - 1);
        f.kind = static_cast<FaultKind>(d.in(0, static_cast<int>(FaultKind::Count) - 1));
        f.where = static_cast<Where>(d.in(0, static_cast<int>(Where::Count) - 1));
        f.index = d.in(0, 12);
        // A flip takes a mask with a single bit set, 1 to 128; the other kinds start from any byte
        // value.
        f.value = f.kind == FaultKind::Flip ? 1 << d.in(0, 7) : d.in(0, 255);
        if (f.kind == FaultKind::Noise && d.chance(0.5))
            f.value = s.station;
        // None of these equals the schedule's own station, whichever of the five was picked, so
        // the frame does belong to another.
        if (f.kind == FaultKind::Foreign)
            f.value = d.pick({ 0, 3, 9, 200, s.station + 1 });
        switch (f.kind) {
        case FaultKind::Pause: f.delayUs = d.in(1000, 120000); break;
        case FaultKind::Late: {
            // The delay is meant to carry the answer past the timeout yet not past latest. With a
            // 100 ms timeout, 30 ms turnaround and 20 ms jitter, it lies between 70 and 130 ms,
            // and the answer comes at 180 ms at most. Where nothing is left, as with 170 + 10 ms,
            // both ends fall to 0; the min keeps the lower end from passing the upper.
            const int most = std::max(0, latest - s.turnaroundUs - s.jitterUs);
            f.delayUs = d.in(std::min(most, std::max(0, to - s.turnaroundUs)), most);
            break;
        }
        case FaultKind::Noise:
        case FaultKind::Foreign: f.delayUs = d.in(0, to * 2); break;
        case FaultKind::Duplicate: f.delayUs = d.in(0, 1500); break;
        default: break;
        }
        // An adapter hands its copy back as the frame leaves: garbled or
        // chunked by its latency timer, never late.
        if (f.where == Where::Echo && (f.kind == FaultKind::Late || f.kind == FaultKind::Duplicate))
            f.where = Where::Reply;
        if (f.where == Where::Echo && f.kind == FaultKind::Pause)
            f.delayUs = std::min(f.delayUs, 30000);
        s.faults.push_back(f);
    }
    const int misdeeds = d.in(0, 3);
    for (int i = 0; i < misdeeds; ++i) {
        Misdeed m;
        m.request = d.in(0, s.faultExchanges - 1);
        m.answer = d.chance(0.5) ? Answer::Drop : Answer::Refuse;
        m.code = d.pick({ 1, 2, 3, 4, 6 });
        s.misdeeds.push_back(m);
    }
    const int writes = d.in(0, 4);
    for (int i = 0; i < writes; ++i) {
        Op o;
        o.kind = OpKind::Write;
        // Up to five frames past the last one that can carry a fault, so some writes meet a line
        // that is already recovering.
        o.exchange = d.in(0, s.faultExchanges + 5);
        o.delayUs = d.in(0, to);
        o.text = WriteText(d, s);
        s.ops.push_back(o);
    }
    if (d.chance(0.3)) {
        Op o;
        o.kind = OpKind::Once;
        o.exchange = d.in(0, s.faultExchanges);
        o.delayUs = d.in(0, to);
        o.text = d.chance(0.5) ? Registers(d, s.multi ? s.station : 0) : Bits(d, s.multi ? s.station : 0);
        s.ops.push_back(o);
    }
    if (d.chance(0.25)) {
        Op o;
        o.kind = OpKind::Replan;
        o.exchange = d.in(0, s.faultExchanges);
        o.delayUs = d.in(0, to);
        o.text = ReadList(d, s.multi ? s.station : 0);
        s.ops.push_back(o);
    }
    const int losses = d.chance(0.4) ? d.in(1, 2) : 0;
    for (int i = 0; i < losses; ++i) {
        Op o;
        o.kind = OpKind::Loss;
        o.exchange = d.in(0, s.faultExchanges - 1);
        o.delayUs = d.in(0, to * 2);
        o.loss = static_cast<LossKind>(d.in(0, static_cast<int>(LossKind::Count) - 1));
        // Only a vanished device has a time away, up to 3 s; the other losses carry 0.
        o.goneMs = o.loss == LossKind::Vanish ? d.in(0, 3000) : 0;
        s.ops.push_back(o);
    }
    if (d.chance(0.2)) {
        Op o;
        o.kind = OpKind::Stop;
        o.exchange = d.in(0, s.faultExchanges + 20);
        o.delayUs = d.in(0, to * 2);
        s.ops.push_back(o);
    }
    // Gateway clients, while the faults run and after. ln-poll never plans
    // its reads anew while it serves.
    bool replans = false;
    for (const Op &o : s.ops)
        replans = replans || o.kind == OpKind::Replan;
    // After a replan no client is drawn, and neither is the 0.6 chance, as the test stops at
    // replans.
    const int clients = replans || !d.chance(0.6) ? 0 : d.in(1, 10);
    for (int i = 0; i < clients; ++i) {
        Op o;
        o.kind = d.chance(0.7) ? OpKind::ClientRead : OpKind::ClientWrite;
        o.exchange = d.in(0, s.faultExchanges + 10);
        o.delayUs = d.in(0, to);
        o.text = ClientRange(d, s);
        if (o.kind == OpKind::ClientWrite) {
            // At most what one write request carries.
            const size_t colon = o.text.find(':'), at = o.text.find('@');
            const bool bits = o.text[0] == 'M';
            // ClientRange() can give up to 30 bits, or more across an item's end, so the count is
            // cut and the text rebuilt around it: "M40:27@5" becomes "M40:20@5=" followed by 20
            // values.
            const int count = std::min(atoi(o.text.c_str() + colon + 1), bits ? 20 : 14);
            o.text = o.text.substr(0, colon + 1) + std::to_string(count)
                     + (at == std::string::npos ? "" : o.text.substr(at)) + "=";
            for (int k = 0; k < count; ++k)
                o.text += (k ? "," : "") + std::to_string(bits ? d.in(0, 1) : d.in(0, 65535));
        }
        s.ops.push_back(o);
    }
    // Drawn last, so that every draw before it stays as it was.
    if (d.chance(0.1)) {
        Op o;
        o.kind = OpKind::Pause;
        o.exchange = d.in(0, s.faultExchanges + 10);
        o.delayUs = d.in(0, to);
        o.goneMs = d.pick({ 200, 1000, 5000, 12000 });
        s.ops.push_back(o);
    }
    // A second station on a multi-drop line that never answers, and so
    // none of the other stations' frames the faults put on the wire: the
    // controller's values must stay valid beside it.
    if (s.multi && d.chance(0.3)) {
        s.dead = d.pick({ 4, 100, 240 });
        // Added after every request has been drawn, so ClientRange() never picks this item and no
        // client asks the dead station.
        s.reads += "," + (d.chance(0.6) ? Registers(d, s.dead) : Bits(d, s.dead));
    }
    return s;
}

// The form Parse() reads back, with fields parted by spaces, so no text in it may hold one. Kinds
// are written as their numbers: reordering an enum would change what saved schedules mean, those
// in kRegressions among them. An op's text comes last because it holds colons itself.
std::string Schedule::text() const
{
    std::ostringstream o;
    o << "seed=" << seed << " wire=" << wire << " echo=" << lineEchoes << " mode=" << echoMode << " st=" << station
      << " to=" << timeoutMs << " re=" << retries << " bl=" << block << " mu=" << multi << " ta=" << turnaroundUs
      << " ji=" << jitterUs << " pa=" << probeAnswered << " tail=" << tail << " live=" << liveRegister << " fe=" << faultExchanges
      << " reads=" << reads;
    if (dead >= 0)
        o << " dead=" << dead;
    for (const Fault &f : faults)
        o << " f=" << f.exchange << ":" << static_cast<int>(f.kind) << ":" << static_cast<int>(f.where) << ":"
          << f.index << ":" << f.value << ":" << f.delayUs;
    for (const Misdeed &m : misdeeds)
        o << " m=" << m.request << ":" << static_cast<int>(m.answer) << ":" << m.code;
    for (const Op &p : ops)
        o << " o=" << p.exchange << ":" << p.delayUs << ":" << static_cast<int>(p.kind) << ":"
          << static_cast<int>(p.loss) << ":" << p.goneMs << ":" << p.text;
    return o.str();
}

namespace {

// With n = 6, "0:0:0:0:0:V20:1=77" gives five zeros and "V20:1=77" whole. A last field may be
// empty, as in "0:88062:3:0:0:"; an empty vector means too few colons.
std::vector<std::string> Fields(const std::string &v, int n)
{
    // The first n-1 fields end at a colon; the last takes the rest.
    std::vector<std::string> out;
    size_t at = 0;
    for (int i = 0; i < n - 1; ++i) {
        const size_t colon = v.find(':', at);
        if (colon == std::string::npos)
            return {};
        out.push_back(v.substr(at, colon - at));
        at = colon + 1;
    }
    out.push_back(v.substr(at));
    return out;
}

// Text that is no number gives 0 without an error, and anything after the digits is ignored.
int Int(const std::string &s)
{
    return static_cast<int>(strtol(s.c_str(), nullptr, 10));
}

} // namespace

// Works on a local schedule and copies it out at the end, so a refused text leaves *out untouched.
// Keys that are absent keep the defaults of Schedule, which is how saved lines without "tail" or
// "dead" still load. f, m and o add an item each time and keep their order; for the other keys the
// last one wins.
bool Parse(const std::string &text, Schedule *out, std::string *message)
{
    Schedule s;
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        // Split at the first '=' only, since the value of an o token may hold another before the
        // numbers to write.
        const size_t eq = token.find('=');
        if (eq == std::string::npos) {
            *message = "no '=' in '" + token + "'";
            return false;
        }
        const std::string k = token.substr(0, eq), v = token.substr(eq + 1);
        if (k == "seed") s.seed = strtoull(v.c_str(), nullptr, 10);
        else if (k == "wire") s.wire = Int(v) != 0;
        else if (k == "echo") s.lineEchoes = Int(v) != 0;
        else if (k == "mode") s.echoMode = Int(v);
        else if (k == "st") s.station = Int(v);
        else if (k == "to") s.timeoutMs = Int(v);
        else if (k == "re") s.retries = Int(v);
        else if (k == "bl") s.block = Int(v);
        else if (k == "mu") s.multi = Int(v) != 0;
        else if (k == "ta") s.turnaroundUs = Int(v);
        else if (k == "ji") s.jitterUs = Int(v);
        else if (k == "pa") s.probeAnswered = Int(v) != 0;
        else if (k == "tail") s.tail = Int(v) != 0;
        else if (k == "live") s.liveRegister = Int(v);
        else if (k == "fe") s.faultExchanges = Int(v);
        else if (k == "dead")
            s.dead = Int(v);
        else if (k == "reads") s.reads = v;
        else if (k == "f" || k == "m" || k == "o") {
            const std::vector<std::string> f = Fields(v, k == "f" ? 6 : k == "m" ? 3 : 6);
            if (f.empty()) {
                *message = "too few fields in '" + token + "'";
                return false;
            }
            if (k == "f") {
                s.faults.push_back(Fault{ Int(f[0]), static_cast<FaultKind>(Int(f[1])), static_cast<Where>(Int(f[2])),
                                          Int(f[3]), Int(f[4]), Int(f[5]) });
            } else if (k == "m") {
                s.misdeeds.push_back(Misdeed{ Int(f[0]), static_cast<Answer>(Int(f[1])), Int(f[2]) });
            } else {
                Op o;
                o.exchange = Int(f[0]);
                o.delayUs = Int(f[1]);
                o.kind = static_cast<OpKind>(Int(f[2]));
                o.loss = static_cast<LossKind>(Int(f[3]));
                o.goneMs = Int(f[4]);
                o.text = f[5];
                s.ops.push_back(o);
            }
        } else {
            *message = "unknown key '" + k + "'";
            return false;
        }
    }
    *out = s;
    return true;
}

// Expects a schedule that fails. best is replaced only by one whose run failed too, so the result
// still fails, though perhaps for another reason than at the start, as only ok is looked at. Every
// round that goes on has removed an item or halved faultExchanges, so the search ends.
Schedule Shrink(const Schedule &failing, const std::string &library)
{
    Schedule best = failing;
    bool smaller = true;
    while (smaller) {
        smaller = false;
        // Each item taken away in turn; the first removal that still fails is kept.
        for (size_t i = 0; i < best.size() && !smaller; ++i) {
            Schedule t = best;
            // i runs over faults, misdeeds and ops as one row. With 2 faults, 1 misdeed and 3 ops,
            // i = 2 is the misdeed and i = 4 is op 4 - 2 - 1 = 1. A kept removal ends the loop,
            // and the next round starts again from 0.
            if (i < t.faults.size())
                t.faults.erase(t.faults.begin() + static_cast<long>(i));
            else if (i < t.faults.size() + t.misdeeds.size())
                t.misdeeds.erase(t.misdeeds.begin() + static_cast<long>(i - t.faults.size()));
            else
                t.ops.erase(t.ops.begin() + static_cast<long>(i - t.faults.size() - t.misdeeds.size()));
            if (!Run(t, library, false).ok) {
                best = t;
                smaller = true;
            }
        }
        // Fewer exchanges under faults.
        if (!smaller && best.faultExchanges > 1) {
            // Tried only when no single item can go. The half must still cover each fault and
            // misdeed: 27 becomes 13, which needs their numbers to be 12 or less. Ops are not
            // looked at, as they may lie beyond the faults anyway. After a cut that still fails,
            // the removals are tried anew.
            Schedule t = best;
            t.faultExchanges = best.faultExchanges / 2;
            bool fits = true;
            for (const Fault &f : t.faults)
                fits = fits && f.exchange < t.faultExchanges;
            for (const Misdeed &m : t.misdeeds)
                fits = fits && m.request < t.faultExchanges;
            if (fits && !Run(t, library, false).ok) {
                best = t;
                smaller = true;
            }
        }
    }
    return best;
}

} // namespace sim
