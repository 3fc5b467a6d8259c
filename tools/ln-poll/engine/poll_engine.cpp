#include "poll_engine.h"

#include "modbus_rtu.h"

#include <QList>
#include <QString>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>

namespace lnpoll {

namespace {

// The callback carries only an integer context; this maps it to its engine.
std::mutex gRegistryLock;
std::map<int, PollEngine *> gEngines;
int gNextContext = 1;

RequestKind KindOf(const RW_VAR &var)
{
    if (var.rwMode == 1)
        return RequestKind::Write;
    if (var.rwMode == 0 && var.requestType == 0 && var.requestId == -1)
        return RequestKind::Cyclic;
    if (var.rwMode == 0 && var.requestType == kOnceRequestType)
        return RequestKind::Once;
    return RequestKind::Other;
}

// The block an exchange read, in bits or registers as variables count them.
BlockKey BlockOf(const Exchange &e)
{
    const AreaInfo *area = AreaOf(e.areaId);
    BlockKey k;
    k.station = e.station;
    k.area = e.area;
    k.first = e.address;
    k.count = IsBitArea(area) ? 8 * e.length : e.length;
    return k;
}

} // namespace

PollEngine::PollEngine(EngineConfig config) : config_(std::move(config)), info_(ComInfo())
{
    std::lock_guard<std::mutex> lock(gRegistryLock);
    context_ = gNextContext++;
    gEngines[context_] = this;
}

PollEngine::~PollEngine()
{
    line_.close();
    lib_.unload();
    std::lock_guard<std::mutex> lock(gRegistryLock);
    gEngines.erase(context_);
}

void PollEngine::Callback(int context, int requestType, int requestId, int status)
{
    // Runs on the communication thread inside DataCom (or ComCommunication),
    // with no driver lock held; it only records, and must never call
    // ComCommunication or DataCom, which are in the middle of their step.
    std::lock_guard<std::mutex> registry(gRegistryLock);
    auto it = gEngines.find(context);
    if (it == gEngines.end())
        return;
    PollEngine *e = it->second;
    std::lock_guard<std::mutex> lock(e->lock_);
    e->completions_.push_back(Completion{ requestType, requestId, status });
    if (requestType == 0)
        e->blockLog_.release(requestId, e->exchangeSeq_);
    if (e->pending_ > 0)
        --e->pending_;
}

bool PollEngine::loadDriver(std::string *message)
{
    const std::string path = config_.library.empty() ? DriverLibrary::DefaultPath() : config_.library;
    if (!lib_.load(path, message))
        return false;
    info_ = ComInfo();
    info_.maxBlockLength = config_.block;
    info_.defaultStation = config_.station;
    info_.retryLimit = config_.retries;
    info_.multiStation = config_.multi ? 1 : 0;
    info_.writeMode = 2;
    info_.callbackContext = context_;
    lib_.SetComInfo(&info_);
    lib_.RegistCallBackFuncIntf(&PollEngine::Callback, 0);
    return true;
}

bool PollEngine::parse(const std::string &text, bool allowValues, Variable *out, std::string *message) const
{
    return ParseVariable(text, lib_, config_.station, config_.multi, allowValues, out, message);
}

int PollEngine::setVariables(const std::vector<Variable> &vars)
{
    QList<Keyboard> keys;
    for (const Variable &v : vars) {
        Keyboard k = Keyboard();
        k.areaName = QString::fromStdString(v.area);
        k.address = v.address;
        k.length = v.count;
        k.station = static_cast<unsigned char>(v.station);
        k.auxText = QString::fromStdString(v.text);
        keys.append(k);
    }
    blocks_ = lib_.ReCreatReadVarList(keys);
    nameStations(vars);
    {
        // Passes of another read list say nothing of this one's.
        std::lock_guard<std::mutex> lock(lock_);
        passTimesNs_.clear();
        plannedBlocks_ = blocks_;
    }
    return blocks_;
}

void PollEngine::nameStations(const std::vector<Variable> &vars)
{
    std::lock_guard<std::mutex> lock(lock_);
    for (const Variable &v : vars) {
        if (v.station != lnmodbus::kBroadcastStation)
            stations_.emplace(v.station, StationLink());
    }
}

int PollEngine::write(const Variable &v)
{
    const int id = enqueueWrite(v);
    if (id < 0)
        return -1;
    noteQueued();
    // With the write lock released: an observer may hold a lock of its own
    // while it writes.
    for (EngineObserver *observer : observers_) {
        if (observer != nullptr)
            observer->wrote(v, id);
    }
    return id;
}

int PollEngine::enqueueWrite(const Variable &v)
{
    QByteArray data;
    for (int value : v.values) {
        if (v.bit) {
            data.append(static_cast<char>(value ? 1 : 0));
        } else {
            data.append(static_cast<char>(value & 0xFF));
            data.append(static_cast<char>((value >> 8) & 0xFF));
        }
    }
    QString area = QString::fromStdString(v.area);
    std::lock_guard<std::mutex> serial(writeSerial_);
    // Counted as pending, and its values held as not the controller's,
    // before the call: the driver puts them in the mirror at once, and the
    // cycle thread may finish the write before SetRegisterData has returned.
    const int id = writeCount_ & 0x7FFFFFFF;
    {
        std::lock_guard<std::mutex> lock(lock_);
        ++pending_;
        blockLog_.hold(id, v.station, v.area, v.address, static_cast<int>(v.values.size()), config_.station);
    }
    const int queued = lib_.SetRegisterData(&area, v.address, v.station, &data, static_cast<int>(v.values.size()));
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (queued == 0) {
            --pending_;
            blockLog_.drop(id);
            return -1;
        }
        // A call that queued something took the next number; refused ones take none.
        ++writeCount_;
    }
    return id;
}

void PollEngine::noteQueued()
{
    std::lock_guard<std::mutex> lock(lock_);
    queuedSince_ = true;
    queuedSignal_.notify_all();
}

void PollEngine::waitForRequest(int64_t ms)
{
    std::unique_lock<std::mutex> lock(lock_);
    queuedSignal_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return queuedSince_; });
    queuedSince_ = false;
}

void PollEngine::exchanged(const Exchange &e)
{
    for (EngineObserver *observer : observers_) {
        if (observer != nullptr)
            observer->exchanged(e);
    }
    if (onExchange)
        onExchange(e);
}

int PollEngine::readOnce(const Variable &v)
{
    RW_VAR var = RW_VAR();
    var.requestType = kOnceRequestType;
    var.rwMode = 0;
    var.areaName = QString::fromStdString(v.area);
    var.address = v.address;
    var.length = v.count;
    var.station = v.station;
    int id;
    {
        std::lock_guard<std::mutex> lock(lock_);
        id = onceCount_++;
        ++pending_;
    }
    var.requestId = id;
    if (lib_.AddListOnceReadVar(&var) == 0) {
        std::lock_guard<std::mutex> lock(lock_);
        --pending_;
        return -1;
    }
    noteQueued();
    return id;
}

std::vector<int> PollEngine::values(const Variable &v) const
{
    QString area = QString::fromStdString(v.area);
    QByteArray bytes;
    lib_.GetRegisterData(&area, v.address, v.station, &bytes, v.count);
    std::vector<int> out;
    for (int i = 0; i < v.count; ++i) {
        if (v.bit) {
            out.push_back(i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0);
        } else if (2 * i + 1 < bytes.size()) {
            out.push_back(static_cast<unsigned char>(bytes[2 * i]) | (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
        } else {
            out.push_back(0);
        }
    }
    return out;
}

bool PollEngine::step(Exchange *out)
{
    if (!lineReady())
        return false;
    if (!echoKnown_ && !findEcho() && (line_.lost() || line_.halted())) {
        if (line_.lost())
            noteLoss();
        return false;
    }
    Protocol *p = lib_.ComCommunication();
    if (!p)
        return false;
    // Filled in place: the caller's record keeps its buffers from one
    // exchange to the next, so a cycle allocates nothing.
    Exchange local;
    Exchange &e = out ? *out : local;
    e.sent = p->frame.size() == p->frameLength ? p->frame : p->frame.left(p->frameLength);
    e.replyLength = p->replyLength;
    e.kind = KindOf(p->var);
    if (p->var.areaName != lastArea_) {
        lastArea_ = p->var.areaName;
        lastAreaText_ = lastArea_.toStdString();
        const AreaInfo *a = ::FindArea(lastArea_);
        lastAreaId_ = a != nullptr ? a->id : AREA_COUNT;
    }
    e.area = lastAreaText_;
    e.areaId = lastAreaId_;
    e.address = p->var.address;
    e.length = p->var.length;
    e.station = p->var.station;
    e.rwMode = p->var.rwMode;
    e.requestType = p->var.requestType;
    e.requestId = p->var.requestId;
    // p is not used after DataCom below; everything needed is copied above.
    if (e.kind == RequestKind::Cyclic && skipSilent(e.station)) {
        skip(&e);
        return true;
    }
    int64_t seq;

    const int64_t timeoutUs = static_cast<int64_t>(config_.timeoutS * 1e6);
    const int64_t guardUs = config_.lateGuardMs < 0 ? timeoutUs : config_.lateGuardMs * int64_t(1000);
    const QuietOutcome before = line_.quietFor(timeoutUs + guardUs, guardUs);
    e.late = before.late;
    e.discarded = before.discarded;
    e.unexpected = before.unexpected;
    {
        std::lock_guard<std::mutex> lock(lock_);
        seq = ++exchangeSeq_;
    }
    // While the probe has not told, a reply equal to the request may be the
    // line's own copy of it (see RtuLine::receive).
    line_.setEchoUnknown(!echoKnown_);
    const int64_t askedMs = nowMs();
    const bool sent = line_.send(e.sent);
    e.unexpected += line_.takeStray();
    ReplyOutcome outcome;
    e.replyUs = -1;
    if (sent && e.replyLength != 0) {
        const int64_t sentNs = config_.clock();
        line_.receive(e.sent, e.replyLength, timeoutUs, &e.received, &outcome);
        if (!e.received.isEmpty())
            e.replyUs = std::max<int64_t>(0, (config_.clock() - sentNs) / 1000);
    } else {
        e.received.resize(0);
    }
    e.foreign = outcome.foreign;
    e.dropped = outcome.dropped;
    e.copies = outcome.copies;
    if (sent && e.replyLength == 0)
        line_.turnaround(config_.turnaroundMs * int64_t(1000));
    if (line_.halted())
        return false;  // cut short by a stop: no outcome to judge
    e.code = lib_.DataCom(&e.received);
    e.cause = e.code == LN_DATACOM_GOOD
                ? Cause::None
                : ClassifyFailure(e.sent, e.replyLength, e.received, outcome.foreignCause, e.dropped);
    count(e, seq, askedMs);
    if (line_.lost())
        noteLoss();
    exchanged(e);
    return true;
}

void PollEngine::count(const Exchange &e, int64_t seq, int64_t askedMs)
{
    std::string said;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // A whole frame where no answer was due, before this request or
        // ahead of its reply: an answer came twice, and the last block read
        // may have taken the copy for its own answer.
        if (e.unexpected > 0 || e.foreign > 0) {
            counters_.unexpected += e.unexpected;
            if (lastGoodCyclic_)
                blockLog_.doubt(lastGood_);
        }
        if (e.code == LN_DATACOM_GOOD) {
            lastGoodCyclic_ = e.kind == RequestKind::Cyclic;
            if (lastGoodCyclic_)
                lastGood_ = BlockOf(e);
        }
        if (e.code != LN_DATACOM_GOOD)
            ++counters_.byCause[static_cast<int>(e.cause)];
        tallyPass(e);
        ++counters_.sent;
        counters_.stale += e.discarded;
        counters_.late += e.late;
        counters_.foreign += e.foreign;
        counters_.dropped += e.dropped;
        // A value is as old as its request: the answer may have waited
        // unread (the process stopped, then woken), and the controller
        // cannot have given it before it was asked.
        if (e.kind == RequestKind::Cyclic)
            blockLog_.record(BlockOf(e), e.code, e.replyUs, askedMs, seq);
        if (!e.received.isEmpty())
            ++counters_.received;
        if (e.code != LN_DATACOM_GOOD)
            ++counters_.errors;
        if (e.code == LN_DATACOM_RETRY)
            ++counters_.retries;
        else if (e.code != LN_DATACOM_GOOD)
            ++counters_.giveUps;
        said = noteStation(e, seq);
    }
    if (!said.empty())
        notice(said);
}

PassResult PollEngine::pass(int64_t maxMs)
{
    const int64_t deadline = maxMs < 0 ? INT64_MAX : nowMs() + maxMs;
    {
        std::lock_guard<std::mutex> lock(lock_);
        pass_ = PassResult();
        passFinished_ = 0;
        passOk_ = true;
        passStartNs_ = config_.clock();
    }
    Exchange e;
    while (!stop_ && nowMs() < deadline) {
        if (blocks_ > 0 && currentPass().complete)
            break;
        if (!step(&e)) {
            if (blocks_ == 0 || deviceGone_ || !echoKnown_ || stop_)
                break;
            // The driver dropped an entry it could not send; try again shortly.
            line_.pause(1000000);
        }
    }
    PassResult r;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (blocks_ == 0)
            pass_.complete = !stop_;
        pass_.ok = pass_.complete && passOk_;
        pass_.ms = static_cast<double>(config_.clock() - passStartNs_) / 1e6;
        if (pass_.complete && !pass_.lineGaveUp && blocks_ > 0) {
            passTimesNs_.push_back(config_.clock() - passStartNs_);
            if (passTimesNs_.size() > static_cast<size_t>(kPassHistory))
                passTimesNs_.erase(passTimesNs_.begin());
        }
        r = pass_;
    }
    for (EngineObserver *observer : observers_) {
        if (observer != nullptr)
            observer->passed(r);
    }
    return r;
}

// Called under lock_ for every exchange, before the caller hears of it.
void PollEngine::tallyPass(const Exchange &e)
{
    ++pass_.frames;
    if (e.code == LN_DATACOM_RETRY) {
        ++pass_.retries;
    } else {
        if (e.code != LN_DATACOM_GOOD) {
            ++pass_.giveUps;
            pass_.lineGaveUp = true;
            passOk_ = false;
        }
        if (e.kind == RequestKind::Cyclic)
            ++passFinished_;
    }
    pass_.complete = blocks_ > 0 && passFinished_ >= blocks_;
    pass_.ok = pass_.complete && passOk_;
    pass_.ms = static_cast<double>(config_.clock() - passStartNs_) / 1e6;
}

PassResult PollEngine::currentPass() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return pass_;
}

bool PollEngine::settle(int64_t maxMs)
{
    const int64_t deadline = nowMs() + maxMs;
    while (pending() > 0 && !stop_ && nowMs() < deadline) {
        if (!step())
            line_.pause(1000000);
    }
    return pending() == 0;
}

std::vector<Completion> PollEngine::takeCompletions()
{
    std::vector<Completion> out;
    {
        std::lock_guard<std::mutex> lock(lock_);
        out.swap(completions_);
    }
    for (EngineObserver *observer : observers_) {
        if (observer != nullptr)
            out = observer->completed(out);
    }
    return out;
}

bool PollEngine::observe(EngineObserver *observer)
{
    for (std::atomic<EngineObserver *> &place : observers_) {
        EngineObserver *empty = nullptr;
        if (place.compare_exchange_strong(empty, observer))
            return true;
    }
    return false;
}

void PollEngine::unobserve(EngineObserver *observer)
{
    for (std::atomic<EngineObserver *> &place : observers_) {
        EngineObserver *mine = observer;
        place.compare_exchange_strong(mine, nullptr);
    }
}

int PollEngine::pending() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return pending_;
}

Counters PollEngine::counters() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return counters_;
}

} // namespace lnpoll
