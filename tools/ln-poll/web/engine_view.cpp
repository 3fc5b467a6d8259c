#include "engine_view.h"

#include <cstdio>
#include <map>
#include <set>

namespace lnpoll {

namespace {

// A histogram's buckets in coarser bins for a chart: four per power of two.
std::string HistogramJson(const ReplyHistogram &h)
{
    std::map<int64_t, uint64_t> bins;  // by the least time of the bin, us
    for (int b = 0; b < ReplyHistogram::kBuckets; ++b) {
        const uint32_t n = h.bucket(b);
        if (n == 0)
            continue;
        int64_t low = ReplyHistogram::Lowest(b);
        if (low >= ReplyHistogram::kExact) {
            int octave = 63 - __builtin_clzll(static_cast<unsigned long long>(low));
            const int64_t quarter = (int64_t(1) << octave) / 4;
            low = low / quarter * quarter;
        } else {
            low = low / 16 * 16;
        }
        bins[low] += n;
    }
    std::string s = "[";
    for (const auto &b : bins)
        s += (s.size() > 1 ? "," : "") + ("[" + std::to_string(b.first) + "," + std::to_string(b.second) + "]");
    return s + "]";
}

bool Overlaps(const BlockKey &k, const Variable &v)
{
    return k.station == v.station && k.area == v.area && k.first < v.address + v.count && v.address < k.first + k.count;
}

}  // namespace

EngineView::EngineView(PollEngine &engine, std::vector<Variable> reads) : engine_(engine), reads_(std::move(reads)) { }

std::string EngineView::layoutJson(bool writes) const
{
    const bool multi = engine_.config().multi;
    std::string s = "{\"writes\":" + std::string(writes ? "true" : "false") + ",\"vars\":[";
    for (size_t i = 0; i < reads_.size(); ++i) {
        const Variable &v = reads_[i];
        const int width = v.bit ? 1 : ViewWidth(v.view);
        const std::string kind = v.bit ? "bits" : v.view == View::Plain ? "registers" : ViewName(v.view);
        s += (i ? "," : "")
           + ("{\"text\":" + JsonString(v.text) + ",\"kind\":" + JsonString(kind)
              + ",\"station\":" + std::to_string(v.station) + ",\"names\":[");
        for (int e = 0; e * width < v.count; ++e)
            s += (e ? "," : "") + JsonString(ElementName(v, e * width, multi));
        s += "]}";
    }
    return s + "]}";
}

std::string EngineView::reason(const Variable &v, const Validity &state,
                               const std::map<BlockKey, BlockRecord> &blocks) const
{
    if (state.valid)
        return "";
    if (state.ageMs < 0)
        return "never read";
    if (engine_.deviceGone() || !engine_.linkUp(v.station))
        return "link down";
    if (state.tooOld)
        return "too old (over " + std::to_string(engine_.maxAgeMs()) + " ms)";
    bool givenUp = false, doubted = false;
    for (const auto &b : blocks) {
        if (Overlaps(b.first, v)) {
            givenUp = givenUp || b.second.lastGivenUp;
            doubted = doubted || b.second.doubted;
        }
    }
    if (givenUp)
        return "given up";
    if (doubted)
        return "an answer came twice";
    return "write not confirmed";
}

std::string EngineView::stateJson(long pass, const PassResult &r) const
{
    const std::map<BlockKey, BlockRecord> blocks = engine_.blockRecords();
    const Counters c = engine_.counters();
    char head[160];
    snprintf(head, sizeof head,
             "{\"pass\":%ld,\"ms\":%.2f,\"complete\":%s,\"ok\":%s,\"frames\":%d,\"retries\":%d,"
             "\"giveUps\":%d,",
             pass, r.ms, r.complete ? "true" : "false", r.ok ? "true" : "false", r.frames, r.retries, r.giveUps);
    std::string s = head;
    s += "\"link\":" + std::string(engine_.linkUp() ? "true" : "false");
    s += ",\"deviceGone\":" + std::string(engine_.deviceGone() ? "true" : "false");
    s += ",\"maxAgeMs\":" + std::to_string(engine_.maxAgeMs());
    s += ",\"stations\":[";
    bool first = true;
    for (const auto &st : engine_.stationLinks()) {
        const StationLink &l = st.second;
        s += (first ? "" : ",")
           + ("{\"station\":" + std::to_string(st.first)
              + ",\"up\":" + (l.up && !engine_.deviceGone() ? "true" : "false")
              + ",\"silent\":" + (l.silent ? "true" : "false") + ",\"answered\":" + (l.answered ? "true" : "false")
              + ",\"giveUps\":" + std::to_string(l.giveUps) + ",\"outages\":" + std::to_string(l.outages) + "}");
        first = false;
    }
    s += "],\"counters\":{\"sent\":" + std::to_string(c.sent) + ",\"received\":" + std::to_string(c.received)
       + ",\"errors\":" + std::to_string(c.errors) + ",\"retries\":" + std::to_string(c.retries) + ",\"giveUps\":"
       + std::to_string(c.giveUps) + ",\"outages\":" + std::to_string(c.outages) + ",\"late\":" + std::to_string(c.late)
       + ",\"stale\":" + std::to_string(c.stale) + ",\"foreign\":" + std::to_string(c.foreign)
       + ",\"dropped\":" + std::to_string(c.dropped) + ",\"unexpected\":" + std::to_string(c.unexpected)
       + ",\"skipped\":" + std::to_string(c.skipped) + ",\"causes\":{";
    first = true;
    for (int i = 0; i <= static_cast<int>(Cause::Other); ++i) {
        if (c.byCause[i] == 0)
            continue;
        s += (first ? "" : ",") + JsonString(CauseName(static_cast<Cause>(i))) + ":" + std::to_string(c.byCause[i]);
        first = false;
    }
    s += "}},\"vars\":[";
    for (size_t i = 0; i < reads_.size(); ++i) {
        const Variable &v = reads_[i];
        const std::vector<int> raw = engine_.values(v);
        const Validity state = engine_.validity(v);
        s += (i ? "," : "")
           + ("{\"valid\":" + std::string(state.valid ? "true" : "false") + ",\"age\":" + std::to_string(state.ageMs)
              + ",\"reason\":" + JsonString(reason(v, state, blocks)) + ",\"raw\":[");
        for (size_t k = 0; k < raw.size(); ++k)
            s += (k ? "," : "") + std::to_string(raw[k]);
        s += "]";
        if (!v.bit && v.view != View::Plain) {
            s += ",\"typed\":[";
            const std::vector<std::string> typed = ViewValues(v, raw, false);
            for (size_t k = 0; k < typed.size(); ++k)
                s += (k ? "," : "") + JsonString(typed[k]);
            s += "]";
        }
        s += "}";
    }
    s += "],\"blocks\":[";
    first = true;
    for (const auto &b : blocks) {
        const BlockRecord &rec = b.second;
        s += (first ? "" : ",")
           + ("{\"name\":"
              + JsonString(b.first.area + std::to_string(b.first.first) + ":" + std::to_string(b.first.count) + "@"
                           + std::to_string(b.first.station))
              + ",\"requests\":" + std::to_string(rec.requests) + ",\"retries\":" + std::to_string(rec.retries)
              + ",\"giveUps\":" + std::to_string(rec.giveUps) + ",\"replies\":" + std::to_string(rec.replies)
              + ",\"medianUs\":" + std::to_string(rec.medianUs()) + ",\"p95Us\":" + std::to_string(rec.p95Us())
              + ",\"maxUs\":" + std::to_string(rec.times.max()) + ",\"bins\":" + HistogramJson(rec.times) + "}");
        first = false;
    }
    return s + "]}";
}

int EngineView::write(int index, int element, const std::string &value, std::string *text, std::string *why)
{
    if (index < 0 || static_cast<size_t>(index) >= reads_.size()) {
        *why = "no such variable";
        return -1;
    }
    const Variable &v = reads_[static_cast<size_t>(index)];
    const int width = v.bit ? 1 : ViewWidth(v.view);
    if (element < 0 || (element + 1) * width > v.count) {
        *why = "no such element of " + v.text;
        return -1;
    }
    Variable w = v;
    w.address = v.address + element * width;
    w.count = width;
    w.values.clear();
    w.order = WordOrder::LowFirst;
    if (v.bit) {
        if (value != "0" && value != "1") {
            *why = "a bit takes 0 or 1";
            return -1;
        }
        w.values.push_back(value == "1" ? 1 : 0);
    } else {
        std::string range;
        if (!EncodeValue(v.view, value, &w.values, &range)) {
            *why = "'" + value + "' is out of range (" + range + ")";
            return -1;
        }
        SetWordOrder(&w, v.order);
    }
    w.text = ElementName(v, element * width, engine_.config().multi) + "=" + value;
    *text = w.text;
    const int id = engine_.write(w);
    if (id < 0)
        *why = "the driver refused the write";
    return id;
}

}  // namespace lnpoll
