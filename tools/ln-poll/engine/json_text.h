// A text as a JSON string, for the engine's users that write JSON (the
// command line's output, the web page): quotes and backslashes escaped,
// control characters left out.
#ifndef LN_POLL_JSON_TEXT_H
#define LN_POLL_JSON_TEXT_H

#include <string>

namespace lnpoll {

inline std::string JsonString(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) < 0x20)
            continue;
        out += c;
    }
    return out + "\"";
}

}  // namespace lnpoll

#endif
