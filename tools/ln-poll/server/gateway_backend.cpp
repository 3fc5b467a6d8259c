#include "gateway_backend.h"

#include "modbus_rtu.h"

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
    engine_.unobserve(this);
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
    if (!engine_.validity(v).valid) {
        // After a confirmed write the block is not valid until the cycle
        // reads it again; on a sound line the client's read goes through
        // the line meanwhile, rather than being refused.
        std::lock_guard<std::recursive_mutex> hold(lock_);
        for (int i = address; i < address + count && !linkDown(station); ++i) {
            if (confirmed_.count(Element{ station, static_cast<int>(area), i }) != 0)
                return lngateway::Lookup::ReadThrough;
        }
        return lngateway::Lookup::NotValid;
    }
    values->assign(raw.begin(), raw.end());
    return lngateway::Lookup::Values;
}

// The station's link, while the cycle keeps polling it to find it back:
// with no read list, only the clients' requests would ever tell it is up.
bool GatewayBackend::linkDown(int station) const
{
    return engine_.blocks() > 0 && !engine_.linkUp(station);
}

int GatewayBackend::queueOnce(int station, AreaId area, int address, int count)
{
    const Variable v = Make(station, area, address, count);
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (linkDown(station))
        return lngateway::kLinkDown;
    const int id = nextId_++;
    held_.push_back(Held{ id, false, v });
    handOver();
    return id;
}

int GatewayBackend::queueWrite(int station, AreaId area, int address, const std::vector<uint16_t> &values)
{
    Variable v = Make(station, area, address, static_cast<int>(values.size()));
    v.values.assign(values.begin(), values.end());
    // With its station: one client may write to several.
    v.text += "@" + std::to_string(station) + "=";
    for (size_t i = 0; i < values.size(); ++i)
        v.text += (i ? "," : "") + std::to_string(values[i]);
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (linkDown(station))
        return lngateway::kLinkDown;
    const int id = nextId_++;
    held_.push_back(Held{ id, true, v });
    handOver();
    return id;
}

// One client request in the driver's lists at a time, in the order asked:
// the next goes once the last is finished, so that what the driver holds
// goes on the line at its next turn, and what waits here can be withdrawn.
// Under lock_, held across the engine's calls: the engine tells wrote() of
// a write before it returns, and the cycle thread may finish a request at
// once; completed() must know it as the server's when it does.
void GatewayBackend::handOver()
{
    while (handedOver_ == 0 && !held_.empty()) {
        const Held h = held_.front();
        held_.erase(held_.begin());
        const int engineId = h.write ? engine_.write(h.var) : engine_.readOnce(h.var);
        if (engineId < 0) {
            lngateway::FinishedRequest g;
            g.id = h.id;
            done_.push_back(g);
            if (wake_)
                wake_();
            continue;
        }
        ++handedOver_;
        if (h.write)
            queued_[std::make_pair(false, engineId)] = Queued{ h.id, true, h.var, false, false };
        else
            queued_[std::make_pair(true, engineId)] = Queued{ h.id, false, h.var, engine_.writing(h.var), false };
    }
}

bool GatewayBackend::withdraw(int id)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (size_t i = 0; i < held_.size(); ++i) {
        if (held_[i].id == id) {
            held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    // A one-shot read changes nothing: it is answered now and its
    // completion dropped. A write in the driver's list will be judged.
    for (auto &q : queued_) {
        if (q.second.id == id && !q.second.write) {
            q.second.withdrawn = true;
            return true;
        }
    }
    return false;
}

void GatewayBackend::takeFinished(std::vector<lngateway::FinishedRequest> *out)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    out->insert(out->end(), done_.begin(), done_.end());
    done_.clear();
}

void GatewayBackend::wrote(const Variable &v, int id)
{
    if (v.areaId == AREA_COUNT)
        return;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    writes_[id] = v.range();
    overtake(v.range());
}

// The mirror takes a write's value when its frame is built, and a one-shot
// read of several pieces is answered from the mirror once its last piece is
// read: a write between the pieces would show as read, unconfirmed or given
// up. Such a read is answered given up; the client asks again.
void GatewayBackend::overtake(const AreaRange &write)
{
    for (auto &q : queued_) {
        // A broadcast changes every station.
        AreaRange reach = write;
        if (write.station == lnmodbus::kBroadcastStation)
            reach.station = q.second.var.station;
        if (!q.second.write && q.second.var.range().overlaps(reach))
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
            const auto w = once ? writes_.end() : writes_.find(c.requestId);
            if (w != writes_.end()) {
                // Until the cycle reads these again, a client's read of
                // them goes through the line (see lookup()).
                if (done) {
                    const AreaRange &r = w->second;
                    for (int i = r.address; i < r.address + r.count; ++i)
                        confirmed_.insert(Element{ r.station, static_cast<int>(r.area), i });
                }
                writes_.erase(w);
            }
            const auto q = queued_.find(std::make_pair(once, c.requestId));
            if (q == queued_.end()) {
                own.push_back(c);
                continue;
            }
            --handedOver_;
            if (q->second.withdrawn) {
                queued_.erase(q);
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
        handOver();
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
    if (e.code != 1)
        return;
    for (int i = block.address; i < block.address + block.count; ++i)
        confirmed_.erase(Element{ e.station, static_cast<int>(e.areaId), i });
}

std::vector<ClientWrite> GatewayBackend::takeFinishedWrites()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::vector<ClientWrite> out;
    out.swap(finished_);
    return out;
}

} // namespace lnpoll
