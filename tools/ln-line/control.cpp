#include "control.h"

#include <sstream>

namespace lnline {

namespace {

bool Rate(std::istringstream &in, double *rate)
{
    return static_cast<bool>(in >> *rate) && *rate >= 0 && *rate <= 1;
}

} // namespace

bool ApplyCommand(LineEmulator &line, const std::string &command, std::string *error)
{
    std::istringstream in(command);
    std::string verb;
    if (!(in >> verb) || verb[0] == '#')
        return true;
    std::string word;
    double rate = 0;
    int chunk = 0, latencyMs = 0;
    if (verb == "pull")
        line.pullCable();
    else if (verb == "plug")
        line.plugCable();
    else if (verb == "vanish")
        line.vanishMaster();
    else if (verb == "return") {
        std::string why;
        if (!line.returnMaster(&why)) {
            *error = "return failed: " + why;
            return false;
        }
    }
    else if (verb == "echo" && in >> word && (word == "on" || word == "off"))
        line.setEcho(word == "on");
    else if (verb == "noise" && Rate(in, &rate))
        line.setNoise(rate);
    else if (verb == "drop" && Rate(in, &rate))
        line.setDrop(rate);
    else if (verb == "latency" && in >> chunk >> latencyMs && chunk >= 0 && latencyMs >= 0)
        line.setChunking(chunk, latencyMs);
    else {
        *error = "unknown command: " + command;
        return false;
    }
    return true;
}

} // namespace lnline
