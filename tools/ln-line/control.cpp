/*
 * Turns one line of text into one call on the line emulator. ApplyCommand() splits the line into
 * words, finds the verb in a table, checks the number of words against it, then parses the values
 * and acts. Values are checked before the emulator is called, so a refused value changes nothing
 * on the line.
 */
#include "control.h"

#include "line_options.h"

#include <sstream>
#include <vector>

namespace lnline {

namespace {

// Each command with the words it takes, for the message when they are wrong.
struct CommandForm
{
    const char *verb;
    size_t words;       // after the verb
    const char *usage;  // the whole form
};

// ApplyCommand() indexes words[1] and words[2] relying on these counts, so a count must match what
// its branch reads.
const CommandForm kCommands[] = {
    { "pull", 0, "pull" },           { "plug", 0, "plug" },         { "vanish", 0, "vanish" },
    { "return", 0, "return" },       { "echo", 1, "echo on|off" },  { "noise", 1, "noise RATE" },
    { "drop", 1, "drop RATE" },      { "latency", 2, "latency N MS" },
};

const CommandForm *FindCommand(const std::string &verb)
{
    for (const CommandForm &c : kCommands) {
        if (verb == c.verb)
            return &c;
    }
    return nullptr;
}

std::string Verbs()
{
    std::string verbs;
    for (const CommandForm &c : kCommands)
        verbs += (verbs.empty() ? "" : ", ") + std::string(c.verb);
    return verbs;
}

// A fault's chance, 0..1; the message names the command as the option's does.
bool Rate(const std::string &text, const std::string &verb, double *rate, std::string *error)
{
    // Decimal only, as the page says: strtod underneath would take 0x1 too.
    const bool decimal = text.find_first_not_of("0123456789.eE+-") == std::string::npos;
    // Both ends of the range are allowed. The permitted characters let 1e-1 through and keep out
    // nan and inf.
    if (decimal && lnserial::ParseReal(text, rate) && *rate >= 0 && *rate <= 1)
        return true;
    *error = lnserial::BadValue("rate", text, " for " + verb + " (0..1)");
    return false;
}

bool Whole(const std::string &text, const char *what, const char *hint, int *out, std::string *error)
{
    // Both bounds passed below, 0 and 100000000, fit an int, which the narrowing cast relies on.
    int64_t v = 0;
    if (lnserial::ParseWhole(text, 0, 100000000, &v)) {
        *out = static_cast<int>(v);
        return true;
    }
    *error = lnserial::BadValue(what, text, hint);
    return false;
}

} // namespace

bool ApplyCommand(LineEmulator &line, const std::string &command, std::string *error)
{
    std::istringstream in(command);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    // The emptiness test must come first, as words[0] does not exist on a blank line. Splitting
    // has dropped leading spaces, so an indented # also starts a comment.
    if (words.empty() || words[0][0] == '#')
        return true;
    const std::string &verb = words[0];
    const CommandForm *form = FindCommand(verb);
    if (!form) {
        *error = "unknown command '" + command + "' (commands: " + Verbs() + ")";
        return false;
    }
    // A word too many is refused, not ignored: "noise 0.5 extra" may mean something else.
    if (words.size() - 1 != form->words) {
        *error = "'" + command + "': expected " + form->usage;
        return false;
    }
    double rate = 0;
    int chunk = 0, latencyMs = 0;
    if (verb == "pull") {
        line.pullCable();
    } else if (verb == "plug") {
        line.plugCable();
    } else if (verb == "vanish") {
        line.vanishMaster();
    } else if (verb == "return") {
        std::string why;
        // Unlike the other commands, this one can fail in the emulator itself, which supplies the
        // reason.
        if (!line.returnMaster(&why)) {
            *error = "return failed: " + why;
            return false;
        }
    } else if (verb == "echo") {
        if (words[1] != "on" && words[1] != "off") {
            *error = lnserial::BadValue("echo", words[1], " (on or off)");
            return false;
        }
        line.setEcho(words[1] == "on");
    } else if (verb == "noise" || verb == "drop") {
        // Rate() has already written the message when it fails, and it names the verb, so noise
        // and drop can share this branch.
        if (!Rate(words[1], verb, &rate, error))
            return false;
        if (verb == "noise")
            line.setNoise(rate);
        else
            line.setDrop(rate);
    } else {
        // Only latency gets this far. A verb added to the table without a branch of its own would
        // land here and be read as a chunk and a latency. Both values are parsed before either is
        // applied: "latency 62 x" leaves the chunking as it was.
        if (!Whole(words[1], "chunk", " (bytes, 0 for none)", &chunk, error)
            || !Whole(words[2], "latency", " (milliseconds)", &latencyMs, error))
            return false;
        line.setChunking(chunk, latencyMs);
    }
    return true;
}

} // namespace lnline
