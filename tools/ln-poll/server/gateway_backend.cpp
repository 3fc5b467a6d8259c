#include "gateway_backend.h"

namespace lnpoll {

GatewayBackend::GatewayBackend(PollEngine &engine, const std::vector<Variable> &reads, std::set<int> stations)
    : engine_(engine), stations_(std::move(stations))
{
    for (const Variable &v : reads) {
        if (v.areaId != AREA_COUNT)
            ranges_.push_back(v.range());
    }
    engine_.observe(this);
}

GatewayBackend::~GatewayBackend()
{
    engine_.observe(nullptr);
}

Variable GatewayBackend::Make(int station, AreaId area, int address, int count)
{
    const AreaInfo &a = AreaById(area);
    Variable v;
    v.area = a.name;
    v.areaId = area;
    v.bit = IsBitArea(&a);
    v.address = address;
    v.count = count;
    v.station = station;
    v.text = v.area + std::to_string(address);
    return v;
}

bool GatewayBackend::servesStation(int station)
{
    return stations_.count(station) != 0;
}

bool GatewayBackend::polled(const Variable &v) const
{
    for (int i = v.address; i < v.address + v.count; ++i) {
        bool in = false;
        for (const AreaRange &r : ranges_)
            in = in || r.holds(v.station, v.areaId, i);
        if (!in)
            return false;
    }
    return true;
}

// The one place that decides that a write not confirmed makes the values it
// overlaps not valid, on the engine's block log: the mirror holds a written
// value before the controller confirmed it, and a given-up write's value
// until a block that holds it is read well again.
lngateway::Lookup GatewayBackend::lookup(int station, AreaId area, int address, int count,
                                         std::vector<uint16_t> *values)
{
    const Variable v = Make(station, area, address, count);
    // A write in flight: not valid even where nothing is polled, rather
    // than a one-shot read that the write would overtake.
    if (engine_.writing(v))
        return lngateway::Lookup::NotValid;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        if (!polled(v))
            return lngateway::Lookup::NotPolled;
    }
    // The values first, then whether they were the controller's: the block
    // log holds a write's elements before the driver puts its value in the
    // mirror, so a write or a block given up in between makes them not
    // valid rather than served.
    const std::vector<int> raw = engine_.values(v);
    if (!engine_.validity(v).valid)
        return lngateway::Lookup::NotValid;
    values->assign(raw.begin(), raw.end());
    return lngateway::Lookup::Values;
}

int GatewayBackend::queueOnce(int station, AreaId area, int address, int count)
{
    const Variable v = Make(station, area, address, count);
    // Held across the engine's call: the cycle thread may finish the read
    // at once, and completed() must know it as the server's when it does.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    const int engineId = engine_.readOnce(v);
    if (engineId < 0)
        return -1;
    const int id = nextId_++;
    queued_[std::make_pair(true, engineId)] = Queued{ id, false, v, engine_.writing(v) };
    return id;
}

int GatewayBackend::queueWrite(int station, AreaId area, int address, const std::vector<uint16_t> &values)
{
    Variable v = Make(station, area, address, static_cast<int>(values.size()));
    v.values.assign(values.begin(), values.end());
    v.text += "=";
    for (size_t i = 0; i < values.size(); ++i)
        v.text += (i ? "," : "") + std::to_string(values[i]);
    // Held across the engine's call, as in queueOnce(); the engine tells
    // wrote() of the write before it returns.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    const int engineId = engine_.write(v);
    if (engineId < 0)
        return -1;
    const int id = nextId_++;
    queued_[std::make_pair(false, engineId)] = Queued{ id, true, v, false };
    return id;
}

void GatewayBackend::takeFinished(std::vector<lngateway::FinishedRequest> *out)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    out->insert(out->end(), done_.begin(), done_.end());
    done_.clear();
}

void GatewayBackend::wrote(const Variable &v, int)
{
    if (v.areaId == AREA_COUNT)
        return;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    overtake(v.range());
}

// The mirror takes a write's value when its frame is built, and a one-shot
// read of several pieces is answered from the mirror once its last piece is
// read: a write between the pieces would show as read, unconfirmed or given
// up. Such a read is answered given up; the client asks again.
void GatewayBackend::overtake(const AreaRange &write)
{
    for (auto &q : queued_) {
        if (!q.second.write && q.second.var.range().overlaps(write))
            q.second.overtaken = true;
    }
}

std::vector<Completion> GatewayBackend::completed(const std::vector<Completion> &all)
{
    std::vector<Completion> own;
    bool ours = false;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        for (const Completion &c : all) {
            const bool once = c.requestType == kOnceRequestType;
            const bool done = c.status == LN_STATUS_COMPLETED;
            const auto q = queued_.find(std::make_pair(once, c.requestId));
            if (q == queued_.end()) {
                own.push_back(c);
                continue;
            }
            lngateway::FinishedRequest g;
            g.id = q->second.id;
            g.done = done && !q->second.overtaken;
            if (once && g.done) {
                const std::vector<int> raw = engine_.values(q->second.var);
                g.values.assign(raw.begin(), raw.end());
            }
            if (!once)
                finished_.push_back(ClientWrite{ q->second.var.text, done });
            done_.push_back(g);
            queued_.erase(q);
            ours = true;
        }
    }
    if (ours && wake_)
        wake_();
    return own;
}

void GatewayBackend::exchanged(const Exchange &e)
{
    if (e.kind != RequestKind::Cyclic)
        return;
    const AreaInfo *a = AreaOf(e.areaId);
    if (a == nullptr)
        return;
    // Bit blocks go by bytes on the line; variables count bits.
    const AreaRange block{ e.station, e.areaId, e.address, IsBitArea(a) ? 8 * e.length : e.length };
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (blocks_.insert(block).second)
        ranges_.push_back(block);
}

std::vector<ClientWrite> GatewayBackend::takeFinishedWrites()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::vector<ClientWrite> out;
    out.swap(finished_);
    return out;
}

} // namespace lnpoll
