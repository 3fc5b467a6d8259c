/*
 * Turns command-line words into numbers, serial settings and option actions, and reports a refusal
 * as text. ParseCommandLine looks each word up in the caller's table and runs the entry's apply,
 * which for WholeOption and ChanceOption leads down to ParseWhole or ParseReal. The number readers
 * return false on bad input and their callers turn that into a BadValue message, so an empty
 * string means success all the way up. An output is written only after its text has passed every
 * check, so a refused value leaves the caller's setting as it was.
 */
#include "line_options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace lnserial {

namespace {

// The result points into the caller's table, so it holds only while that table is unchanged. If
// two options share a spelling, the earlier one wins.
const Option *Find(const std::vector<Option> &table, const std::string &word)
{
    for (const Option &o : table) {
        for (const std::string &name : o.names) {
            if (name == word)
                return &o;
        }
    }
    return nullptr;
}

} // namespace

bool ParseInteger(const std::string &text, int base, int64_t low, int64_t high, int64_t *out)
{
    // strtoll would skip leading white space, so it has to be refused here.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    char *end = nullptr;
    // strtoll sets errno on overflow but never clears it; a stale value would refuse a good
    // number.
    errno = 0;
    const long long v = strtoll(text.c_str(), &end, base);
    if (end == text.c_str() || *end || errno || v < low || v > high)
        return false;
    *out = v;
    return true;
}

bool ParseWhole(const std::string &text, int64_t low, int64_t high, int64_t *out)
{
    return ParseInteger(text, 10, low, high, out);
}

// "+4" passes ParseWhole but fails here. Empty text gets through the loop and is refused by
// ParseInteger.
bool ParseDigits(const std::string &text, int64_t low, int64_t high, int64_t *out)
{
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return ParseInteger(text, 10, low, high, out);
}

namespace {

// Decimal digits from `at` on; returns how many.
size_t Digits(const std::string &text, size_t *at)
{
    const size_t from = *at;
    while (*at < text.size() && std::isdigit(static_cast<unsigned char>(text[*at])))
        ++*at;
    return *at - from;
}

// [+-] DIGITS [. DIGITS] [e [+-] DIGITS], digits on at least one side of the
// point: the decimal form alone, where strtod would also take spaces before
// it, hexadecimal (0x1) and words such as inf.
bool DecimalForm(const std::string &text)
{
    size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        ++at;
    // Both sides of the point add to one count: ".5" gives 0 + 1 and passes, "." gives 0 and
    // fails.
    size_t mantissa = Digits(text, &at);
    if (at < text.size() && text[at] == '.') {
        ++at;
        mantissa += Digits(text, &at);
    }
    if (mantissa == 0)
        return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        if (Digits(text, &at) == 0)
            return false;
    }
    return at == text.size();
}

} // namespace

bool ParseReal(const std::string &text, double *out)
{
    if (!DecimalForm(text))
        return false;
    char *end = nullptr;
    errno = 0;
    const double v = strtod(text.c_str(), &end);
    // The form alone does not bound the size: 1e999 is well formed, but overflows and is refused
    // here.
    if (end == text.c_str() || *end || errno || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

std::string BaudList()
{
    std::string list;
    for (int baud : SupportedBauds())
        list += (list.empty() ? "" : ", ") + std::to_string(baud);
    return list;
}

std::string ParseBaud(const std::string &text, int *baud)
{
    int64_t v = 0;
    // The range check must come before the cast: 4294976896 would narrow to 9600 and pass as a
    // supported rate.
    if (!ParseWhole(text, 1, INT32_MAX, &v) || !BaudSupported(static_cast<int>(v)))
        return BadValue("baud rate", text, " (" + BaudList() + ")");
    *baud = static_cast<int>(v);
    return std::string();
}

std::string ParseDataBits(const std::string &text, int *dataBits)
{
    int64_t v = 0;
    if (!ParseWhole(text, 5, 8, &v))
        return BadValue("data bits", text, " (5 to 8)");
    *dataBits = static_cast<int>(v);
    return std::string();
}

std::string ParseParity(const std::string &text, char *parity)
{
    // The words match in lower case only, so "n" and "N" are taken but "None" is refused.
    const char letter = text.size() == 1 ? ParityLetter(text[0])
        : text == "none" ? 'N' : text == "even" ? 'E' : text == "odd" ? 'O' : 0;
    if (!letter)
        return BadValue("parity", text, " (none, even or odd)");
    *parity = letter;
    return std::string();
}

std::string ParseStopBits(const std::string &text, int *stopBits)
{
    int64_t v = 0;
    if (!ParseWhole(text, 1, 2, &v))
        return BadValue("stop bits", text, " (1 or 2)");
    *stopBits = static_cast<int>(v);
    return std::string();
}

std::string BadValue(const std::string &what, const std::string &text, const std::string &hint)
{
    return "bad " + what + " '" + text + "'" + hint;
}

Option WholeOption(const std::string &name, int64_t low, int64_t high, const std::string &what,
                   const std::string &hint, std::function<void(int64_t)> take)
{
    // Captured by copy, because the option is called long after these parameters are gone.
    return { { name }, true, [=](const std::string &v) {
                int64_t n = 0;
                if (!ParseWhole(v, low, high, &n))
                    return BadValue(what, v, hint);
                take(n);
                return std::string();
            } };
}

Option ChanceOption(const std::string &name, double *out)
{
    // The copy holds the pointer, not the number, so *out must outlive every call of the option.
    return { { name }, true, [=](const std::string &v) {
                double p = 0;
                if (!ParseReal(v, &p) || !(p >= 0 && p <= 1))
                    return BadValue("rate", v, " for " + name + " (0..1)");
                *out = p;
                return std::string();
            } };
}

std::string UnknownOption(const std::string &option)
{
    return "unknown option '" + option + "' (see --help)";
}

std::string NeedsValue(const std::string &option)
{
    return "option " + option + " needs a value (see --help)";
}

std::string ParseCommandLine(int argc, char **argv, const std::vector<Option> &table,
                             const std::function<std::string(const std::string &word)> &operand)
{
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const Option *o = Find(table, word);
        std::string problem;
        if (o && o->takesValue) {
            if (i + 1 >= argc)
                return NeedsValue(word);
            // The next word is the value whatever it looks like, so "-5" reaches apply instead of
            // being looked up as an option.
            problem = o->apply(argv[++i]);
        } else if (o) {
            problem = o->apply(std::string());
        } else if (word.size() > 1 && word[0] == '-') {
            return UnknownOption(word);
        } else {
            problem = operand(word);
        }
        // Stops at the first refusal; what earlier words already set stays set.
        if (!problem.empty())
            return problem;
        if (o && o->ends)
            break;
    }
    return std::string();
}

} // namespace lnserial
