/*
 * Decides whether a request may be answered and whether it may write. With writes on, the web
 * service makes a token with NewToken() at start; it puts a request's Host header through
 * HostAllowed() and asks WriteAllowed() before a write. WriteAllowed() compares Origin with Host
 * as given, so it relies on HostAllowed() having accepted that host first.
 */
#include "web_access.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>

namespace lnweb {

namespace {

bool Loopback(const in_addr &a)
{
    return (ntohl(a.s_addr) >> 24) == 127;
}

// Equal in a time that does not tell how much of `given` was right.
bool SameText(const std::string &given, const std::string &token)
{
    // A shorter `given` is padded with zeros, so the loop's length depends on the token alone. Two
    // empty strings would be equal, which is why WriteAllowed() refuses an empty token itself.
    unsigned char diff = given.size() == token.size() ? 0 : 1;
    for (size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>(token[i] ^ (i < given.size() ? given[i] : 0));
    return diff == 0;
}

}  // namespace

std::string NewToken()
{
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom() may hand over fewer bytes than asked, so the loop goes on from there.
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0)
            return std::string();
        got += static_cast<size_t>(n);
    }
    std::string hex;
    for (unsigned char b : bytes) {
        char two[3];
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

bool HostAllowed(const std::string &host, const std::string &address, int port)
{
    const size_t colon = host.rfind(':');
    if (colon == std::string::npos || host.substr(colon + 1) != std::to_string(port))
        return false;
    const std::string name = host.substr(0, colon);
    in_addr listening{}, named{};
    if (inet_pton(AF_INET, address.c_str(), &listening) != 1)
        return false;
    if (name == "localhost")
        return Loopback(listening) || listening.s_addr == htonl(INADDR_ANY);
    // A DNS name ends here, even on a wildcard listener.
    if (inet_pton(AF_INET, name.c_str(), &named) != 1)
        return false;
    if (listening.s_addr == htonl(INADDR_ANY))
        return true;
    if (Loopback(listening))
        return Loopback(named);
    return named.s_addr == listening.s_addr;
}

bool WriteAllowed(const std::string &host, const std::string &origin, const std::string &given,
                  const std::string &token, std::string *why)
{
    if (origin != "http://" + host) {
        *why = origin.empty() ? "no Origin" : "from another origin (" + origin + ")";
        return false;
    }
    if (token.empty() || !SameText(given, token)) {
        *why = given.empty() ? "no token" : "wrong token";
        return false;
    }
    return true;
}

}  // namespace lnweb
