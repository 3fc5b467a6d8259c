// The last exchanges on the line, as the host saw them, for the report of a
// misread: what went out and what came back around it.
#ifndef LN_SOAK_EXCHANGE_LOG_H
#define LN_SOAK_EXCHANGE_LOG_H

#include "poll_engine.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace soak {

class ExchangeLog
{
public:
    explicit ExchangeLog(size_t depth = 24) : lines_(depth) {}
    void add(int64_t atNs, const lnpoll::Exchange &e);
    std::string recent() const;  // oldest first, one exchange a line

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
    size_t next_ = 0;
};

} // namespace soak

#endif
