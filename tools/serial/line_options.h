// The command line of ln-poll, ln-sim and ln-line: one reading of numbers and
// line settings, one walk over the arguments, so that the three tools take the
// same spellings and refuse bad input with the same words.
#ifndef LN_SERIAL_LINE_OPTIONS_H
#define LN_SERIAL_LINE_OPTIONS_H

#include "line_format.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lnserial {

// A whole number in the given base (0: decimal, 0x.. hexadecimal, a leading
// 0 octal) from low to high, no space before it and nothing after it.
bool ParseInteger(const std::string &text, int base, int64_t low, int64_t high, int64_t *out);
// A whole decimal number from low to high, nothing before or after it.
bool ParseWhole(const std::string &text, int64_t low, int64_t high, int64_t *out);
// Decimal digits alone, no sign: an address, station or count inside a
// variable's text such as V100:4@2.
bool ParseDigits(const std::string &text, int64_t low, int64_t high, int64_t *out);
// A finite decimal number such as 0.25 or 1e-3, nothing before or after it.
bool ParseReal(const std::string &text, double *out);

// Each returns an empty text when the value is taken, else the message, such
// as "bad parity 'mark' (none, even or odd)". Parity: none, even, odd or one
// letter N, E, O in either case.
std::string ParseBaud(const std::string &text, int *baud);
std::string ParseDataBits(const std::string &text, int *dataBits);
std::string ParseParity(const std::string &text, char *parity);
std::string ParseStopBits(const std::string &text, int *stopBits);
// Every rate of the rate table (SupportedBauds), slowest first: "1200, 2400, ...".
std::string BaudList();

// One option of a tool: its spellings, whether a value follows it, and what
// it does. `apply` returns an empty text, or the message that refuses it.
struct Option
{
    std::vector<std::string> names;  // "-h", "--help"
    bool takesValue;
    std::function<std::string(const std::string &value)> apply;
    bool ends = false;  // --help, --version: the rest of the line is not read
};

// Walks the arguments: each option through the table, every other word
// (including a lone "-") to `operand`. Returns an empty text, or the message
// for the first word refused: "unknown option '--x' (see --help)", "option -b
// needs a value (see --help)", or what `apply` or `operand` said.
std::string ParseCommandLine(int argc, char **argv, const std::vector<Option> &table,
                             const std::function<std::string(const std::string &word)> &operand);

// "bad WHAT 'TEXT'" and the hint, such as " (1..247)": every refused value
// is said this way.
std::string BadValue(const std::string &what, const std::string &text, const std::string &hint = std::string());
// An option taking a whole number from low to high, handed to `take`.
Option WholeOption(const std::string &name, int64_t low, int64_t high, const std::string &what,
                   const std::string &hint, std::function<void(int64_t)> take);

// An option taking a chance from 0 to 1 (a fault's rate), into *out.
Option ChanceOption(const std::string &name, double *out);

// The messages of the walk, for a tool that reads its options another way.
std::string UnknownOption(const std::string &option);
std::string NeedsValue(const std::string &option);

// The exit status of a refused command line.
const int kBadUsage = 2;

} // namespace lnserial

#endif
