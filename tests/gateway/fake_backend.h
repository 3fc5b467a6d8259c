// A controller behind the gateway, held in memory: per station and area the
// values, which of them lie in polled blocks and which are valid, and the
// one-shot reads and writes queued, which the test finishes when it likes.
// A confirmed write changes the controller's values. As ln-poll's backend
// does, a queued write makes the ranges it overlaps not valid until it is
// finished, polled or not.
#ifndef LN_TEST_GATEWAY_FAKE_BACKEND_H
#define LN_TEST_GATEWAY_FAKE_BACKEND_H

#include "area_range.h"
#include "modbus_tcp_server.h"

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

// Answers a gateway's lookups and request calls from per-station, per-area arrays, so that a test
// decides what is valid, when the line is down and when each request ends. A queued request waits
// in a map under its id until finish() turns it into a completion and calls wake, or withdraw()
// drops it without one; takeFinished() then hands the completions over. One mutex guards all state
// except the wake callback, which has to be set before another thread can call finish().
class FakeBackend : public lngateway::Backend
{
public:
    struct Queued
    {
        int id;
        bool write;
        int station;
        AreaId area;
        int address, count;
        // Empty for a read; finish() puts the values it brings into the completion instead.
        std::vector<uint16_t> values;  // a write's
    };

    // Called when a completion is ready (the server's wake()).
    std::function<void()> wake;

    void serve(std::set<int> stations)
    {
        std::lock_guard<std::mutex> hold(lock_);
        stations_ = std::move(stations);
    }
    // Marks a range polled and sets whether it is valid.
    void poll(int station, AreaId area, int address, int count, bool valid = true)
    {
        std::lock_guard<std::mutex> hold(lock_);
        Area &a = at(station, area);
        for (int i = address; i < address + count; ++i) {
            a.polled[static_cast<size_t>(i)] = 1;
            a.valid[static_cast<size_t>(i)] = valid;
        }
    }
    void setValid(int station, AreaId area, int address, int count, bool valid)
    {
        std::lock_guard<std::mutex> hold(lock_);
        Area &a = at(station, area);
        for (int i = address; i < address + count; ++i)
            a.valid[static_cast<size_t>(i)] = valid;
    }
    // The controller's values (what a read on the line would bring).
    void set(int station, AreaId area, int address, const std::vector<uint16_t> &values)
    {
        std::lock_guard<std::mutex> hold(lock_);
        Area &a = at(station, area);
        for (size_t i = 0; i < values.size(); ++i)
            a.values[static_cast<size_t>(address) + i] = values[i];
    }
    std::vector<uint16_t> get(int station, AreaId area, int address, int count)
    {
        std::lock_guard<std::mutex> hold(lock_);
        Area &a = at(station, area);
        return std::vector<uint16_t>(a.values.begin() + address, a.values.begin() + address + count);
    }
    void setFull(bool full)
    {
        std::lock_guard<std::mutex> hold(lock_);
        full_ = full;
    }
    // A copy in ascending id order, which is the order of queueing because ids only count up.
    std::vector<Queued> queued()
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<Queued> out;
        for (const auto &q : queued_)
            out.push_back(q.second);
        return out;
    }
    // Finishes a queued request: done, or given up as the driver does when
    // the controller does not answer.
    bool finish(int id, bool done)
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            const auto q = queued_.find(id);
            if (q == queued_.end())
                return false;
            // Copied because the erase below destroys the map's entry, while the request's range
            // and values are still needed.
            const Queued r = q->second;
            queued_.erase(q);
            Area &a = at(r.station, r.area);
            lngateway::FinishedRequest c;
            c.id = id;
            c.done = done;
            // Drops the on-line mark together with the request, whether it was done or given up.
            onLine_.erase(id);
            if (done && r.write) {
                for (int i = 0; i < r.count; ++i)
                    a.values[static_cast<size_t>(r.address + i)] = r.values[static_cast<size_t>(i)];
            } else if (done) {
                // A read takes its values now, not when it was queued, so a set() or a write
                // finished in between shows in its result.
                c.values.assign(a.values.begin() + r.address, a.values.begin() + r.address + r.count);
            }
            completions_.push_back(c);
        }
        // Called after the lock's scope has ended: the mutex is not recursive, so a callback that
        // came back into this object under the lock would deadlock.
        if (wake)
            wake();
        return true;
    }

    bool servesStation(int station) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        return stations_.count(station) != 0;
    }
    lngateway::Lookup lookup(int station, AreaId area, int address, int count, std::vector<uint16_t> *values) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        const lnpoll::AreaRange asked{ station, area, address, count };
        // Checked before the polled flags, so an overlapping write gives NotValid even for a range
        // that was never polled. With a write to 10..13 queued, a lookup of 12..15 is NotValid.
        for (const auto &q : queued_) {
            const Queued &w = q.second;
            if (w.write && asked.overlaps(lnpoll::AreaRange{ w.station, w.area, w.address, w.count }))
                return lngateway::Lookup::NotValid;
        }
        Area &a = at(station, area);
        bool valid = true;
        for (int i = address; i < address + count; ++i) {
            if (!a.polled[static_cast<size_t>(i)])
                return lngateway::Lookup::NotPolled;
            // Collected rather than returned at once, because an unpolled address further on must
            // still win: address 5 polled but not valid and 6 not polled gives NotPolled for the
            // pair.
            valid = valid && a.valid[static_cast<size_t>(i)];
        }
        if (!valid)
            return lngateway::Lookup::NotValid;
        // The caller's vector is written only on this path; the other results leave it as it was.
        values->assign(a.values.begin() + address, a.values.begin() + address + count);
        return lngateway::Lookup::Values;
    }
    int queueOnce(int station, AreaId area, int address, int count) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Comes before the full check, so a link that is down is reported as such even when the
        // queue is full too. Neither refusal uses up an id.
        if (linkDown_)
            return lngateway::kLinkDown;
        if (full_)
            return -1;
        const int id = nextId_++;
        queued_[id] = Queued{ id, false, station, area, address, count, {} };
        return id;
    }
    int queueWrite(int station, AreaId area, int address, const std::vector<uint16_t> &values) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (linkDown_)
            return lngateway::kLinkDown;
        if (full_)
            return -1;
        // Reads and writes draw from the same counter, so an id names one request of either kind.
        const int id = nextId_++;
        const int count = static_cast<int>(values.size());
        queued_[id] = Queued{ id, true, station, area, address, count, values };
        return id;
    }
    // A request on the line is not taken back at its deadline; others are.
    void putOnLine(int id)
    {
        std::lock_guard<std::mutex> hold(lock_);
        onLine_.insert(id);
    }
    void setLinkDown(bool down)
    {
        std::lock_guard<std::mutex> hold(lock_);
        linkDown_ = down;
    }
    // False means the request stays as it is: it is on the line, or is no longer queued. A
    // withdrawn one leaves no completion, and a withdrawn write stops making its range NotValid.
    bool withdraw(int id) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (onLine_.count(id) != 0 || queued_.count(id) == 0)
            return false;
        queued_.erase(id);
        ++withdrawn_;
        return true;
    }
    int withdrawn()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return withdrawn_;
    }
    void takeFinished(std::vector<lngateway::FinishedRequest> *out) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Appends, keeping what the caller's vector already holds; the clear below makes each
        // completion go out once.
        out->insert(out->end(), completions_.begin(), completions_.end());
        completions_.clear();
    }

private:
    struct Area
    {
        std::vector<uint16_t> values;
        std::vector<char> polled, valid;
    };
    // The caller must hold lock_. The first use of a station and area creates it at full capacity
    // with zero values, nothing polled and nothing valid. The reference stays good when other
    // areas are added, since a std::map does not move its elements.
    Area &at(int station, AreaId area)
    {
        Area &a = areas_[std::make_pair(station, static_cast<int>(area))];
        if (a.values.empty()) {
            const size_t capacity = static_cast<size_t>(AreaById(area).capacity);
            a.values.assign(capacity, 0);
            a.polled.assign(capacity, 0);
            a.valid.assign(capacity, 0);
        }
        return a;
    }

    std::mutex lock_;
    std::set<int> stations_{ 1 };
    std::map<std::pair<int, int>, Area> areas_;
    std::map<int, Queued> queued_;
    std::vector<lngateway::FinishedRequest> completions_;
    std::set<int> onLine_;
    int nextId_ = 100;
    int withdrawn_ = 0;
    bool full_ = false;
    bool linkDown_ = false;
};

#endif
