// The page's one view of ln-poll's engine: the variables, their validity
// and why a value is not valid, each station's link, the pass and the
// counters, each block's reply times, as JSON for the page; and a write
// typed into a cell, as the engine takes it. Nothing else of the web part
// knows the engine.
#ifndef LN_POLL_ENGINE_VIEW_H
#define LN_POLL_ENGINE_VIEW_H

#include "json_text.h"
#include "poll_engine.h"

#include <string>
#include <vector>

namespace lnpoll {

class EngineView
{
public:
    EngineView(PollEngine &engine, std::vector<Variable> reads);

    // What stays the same for a run: every variable's elements, their
    // names and kind (bits, registers or a typed view).
    std::string layoutJson(bool writes) const;
    // The state after a pass: values, validity, links, counters, blocks.
    std::string stateJson(long pass, const PassResult &r) const;

    // A value typed into element `element` (in the variable's view) of
    // variable `index`: the write queued as a client's would be. Returns the
    // engine's id, or -1 with the reason; *text is the write as ln-poll
    // writes one ("V5=123").
    int write(int index, int element, const std::string &value, std::string *text, std::string *why);

private:
    std::string reason(const Variable &v, const Validity &state, const std::map<BlockKey, BlockRecord> &blocks) const;

    PollEngine &engine_;
    const std::vector<Variable> reads_;
};

}  // namespace lnpoll

#endif
