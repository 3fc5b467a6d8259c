// Who may use the page. Every request must name this server in its Host
// header by an address (or localhost) and its port: a name that some other
// site's DNS points here (rebinding) is refused. A write must also come
// from the page itself (its Origin is this server) and carry the token
// printed at start, which no page elsewhere can know.
#ifndef LN_POLL_WEB_ACCESS_H
#define LN_POLL_WEB_ACCESS_H

#include <string>

namespace lnweb {

// 128 random bits as 32 hex digits, from the kernel's generator; empty if
// it gave none.
std::string NewToken();

// Whether `host` (the Host header) names the server listening on
// `address`:`port`: that address, or on a wildcard listener any IPv4
// address, and on loopback any 127.x address or localhost.
bool HostAllowed(const std::string &host, const std::string &address, int port);

// Whether a write may go ahead: from the page's own origin, with the token.
// False with the reason.
bool WriteAllowed(const std::string &host, const std::string &origin, const std::string &given,
                  const std::string &token, std::string *why);

}  // namespace lnweb

#endif
