// The arguments of --serve and --serve-unit.
#include "modbus_tcp_server.h"

#include "modbus_rtu.h"

#include <cerrno>
#include <cstdlib>

#include <arpa/inet.h>

namespace lngateway {

bool ParseServe(const std::string &text, ServerConfig *config, std::string *message, std::string *warning)
{
    std::string address = "127.0.0.1";
    std::string port = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (address == "localhost")
        address = "127.0.0.1";
    in_addr parsed;
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        *message = "--serve: '" + address + "' is no IPv4 address";
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const long p = port.empty() ? -1 : strtol(port.c_str(), &end, 10);
    if (p < 0 || p > 65535 || errno != 0 || *end != '\0') {
        *message = "--serve: '" + port + "' is no port (0..65535)";
        return false;
    }
    config->address = address;
    config->port = static_cast<int>(p);
    warning->clear();
    if ((ntohl(parsed.s_addr) >> 24) != 127)
        *warning = "--serve on " + address + ": anyone who reaches it can read and write the controller";
    return true;
}

bool ParseServeUnit(const std::string &text, ServerConfig *config, std::string *message)
{
    const size_t equals = text.find('=');
    char *end = nullptr;
    errno = 0;
    const long unit = equals == std::string::npos ? -1 : strtol(text.c_str(), &end, 10);
    const bool unitGood = unit >= 0 && unit <= 255 && errno == 0 && end == text.c_str() + equals && equals > 0;
    const std::string after = equals == std::string::npos ? "" : text.substr(equals + 1);
    errno = 0;
    const long station = after.empty() ? -1 : strtol(after.c_str(), &end, 10);
    if (!unitGood || errno != 0 || *end != '\0' || !lnmodbus::IsStation(static_cast<int>(station))) {
        *message = "--serve-unit: '" + text + "' is not UNIT=STATION (unit 0..255, station "
                 + std::to_string(lnmodbus::kFirstStation) + ".." + std::to_string(lnmodbus::kLastStation) + ")";
        return false;
    }
    config->units[static_cast<int>(unit)] = static_cast<int>(station);
    return true;
}

}  // namespace lngateway
