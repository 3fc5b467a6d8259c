// The trace text of an exchange, for --trace and the tests' logs: what a
// request frame asks and what became of it, in words, and frames in hex.
#ifndef LN_POLL_EXCHANGE_TRACE_H
#define LN_POLL_EXCHANGE_TRACE_H

#include <QByteArray>

#include <string>

namespace lnpoll {

struct Exchange;

// "station 1, fn 03, read V0..V3 (4 registers)"; the engine's echo probe
// is named as such: "station 1, fn 03, echo probe (read holding register 0)".
std::string DescribeRequest(const Exchange &e);
// "OK", or the cause and what was done about it, with what was set aside.
std::string DescribeOutcome(const Exchange &e);
// The cause of a failed exchange, with what the bytes showed.
std::string DescribeCause(const Exchange &e);
// "01 03 00 00": bytes in hex, one space apart.
std::string Hex(const QByteArray &bytes);

} // namespace lnpoll

#endif
