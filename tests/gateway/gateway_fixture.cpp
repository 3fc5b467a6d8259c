// The gateway on a loopback port over the fake controller, for clients run
// apart from it. It prints "port N" once listening, then takes one command
// a line on stdin and answers each with one line on stdout:
//   serve S...                      the stations the controller has
//   poll S AREA ADDR COUNT [0|1]    a polled range, valid unless 0
//   valid S AREA ADDR COUNT 0|1
//   set S AREA ADDR V...            the controller's values
//   get S AREA ADDR COUNT           -> values V...
//   full 0|1                        the backend's queues refuse
//   queued                          -> JSON list of waiting requests
//   finish ID done|gaveup           -> ok | unknown
//   online ID                       the request is on the line: not withdrawn at its deadline
//   linkdown 0|1                    the station's link: down refuses one-shot reads and writes
//   withdrawn                       -> N, requests taken back at their deadline
//   stats                           -> JSON of the server's figures
//   logs                            -> JSON list of the server's log lines
// Options: --max-clients N --idle-ms N --max-waiting N --per-client N --output-bound N
//          --answer-ms N (0, the default here: no deadline) --unit UNIT=STATION
#include "fake_backend.h"

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// Only the quote and the backslash get a backslash before them, so a"b becomes "a\"b"; other bytes
// are copied as they are.
std::string Quote(const std::string &s)
{
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\')
            out += '\\';
        out += ch;
    }
    return out + "\"";
}

// Serves the departed record and each entry of clients in the stats answer alike, so a key added
// here appears in both.
std::string Json(const lngateway::ClientStats &c)
{
    std::ostringstream o;
    o << "{\"id\":" << c.id << ",\"peer\":" << Quote(c.peer) << ",\"requests\":" << c.requests
      << ",\"fromMirror\":" << c.fromMirror << ",\"once\":" << c.once << ",\"writes\":" << c.writes
      << ",\"exceptions\":" << c.exceptions << ",\"notValid\":" << c.notValid << ",\"busy\":" << c.busy
      << ",\"bytesIn\":" << c.bytesIn << ",\"bytesOut\":" << c.bytesOut << ",\"held\":" << (c.held ? "true" : "false")
      << "}";
    return o.str();
}

// Made to stand as a condition in the command chain: it takes one word off the line, and for a
// name FindArea does not know it returns false and leaves *area as it was.
bool Area(std::istream &in, AreaId *area)
{
    std::string name;
    in >> name;
    const AreaInfo *a = FindArea(QString::fromStdString(name));
    if (a != nullptr)
        *area = a->id;
    return a != nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    lngateway::ServerConfig config;
    config.port = 0;
    config.answerNs = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (option == "--max-clients")
            config.maxClients = static_cast<int>(value);
        else if (option == "--idle-ms")
            config.idleNs = value * 1000000;
        else if (option == "--max-waiting")
            config.maxWaiting = static_cast<int>(value);
        else if (option == "--per-client")
            config.maxWaitingPerClient = static_cast<int>(value);
        else if (option == "--output-bound")
            config.outputBound = static_cast<size_t>(value);
        else if (option == "--answer-ms")
            config.answerNs = value * 1000000;
        else if (option == "--unit") {
            std::string message;
            if (!lngateway::ParseServeUnit(argv[i + 1], &config, &message)) {
                std::cerr << message << "\n";
                return 2;
            }
        } else {
            std::cerr << "unknown option " << option << "\n";
            return 2;
        }
    }
    FakeBackend backend;
    lngateway::GatewayThread gateway(config, &backend);
    std::mutex logLock;
    std::vector<std::string> logs;
    gateway.onLog() = [&](const std::string &line) {
        std::lock_guard<std::mutex> hold(logLock);
        logs.push_back(line);
    };
    backend.wake = [&] { gateway.wake(); };
    std::string message;
    if (!gateway.start(&message)) {
        std::cerr << message << "\n";
        return 1;
    }
    std::cout << "port " << gateway.port() << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        int station = 0, address = 0, count = 0, flag = 1;
        AreaId area = AREA_COUNT;
        std::ostringstream out;
        if (command == "serve") {
            std::set<int> stations;
            while (in >> station)
                stations.insert(station);
            backend.serve(stations);
            out << "ok";
        } else if (command == "poll" && in >> station && Area(in, &area) && in >> address >> count) {
            in >> flag;
            backend.poll(station, area, address, count, flag != 0);
            out << "ok";
        } else if (command == "valid" && in >> station && Area(in, &area) && in >> address >> count >> flag) {
            backend.setValid(station, area, address, count, flag != 0);
            out << "ok";
        } else if (command == "set" && in >> station && Area(in, &area) && in >> address) {
            std::vector<uint16_t> values;
            int v;
            while (in >> v)
                values.push_back(static_cast<uint16_t>(v));
            backend.set(station, area, address, values);
            out << "ok";
        } else if (command == "get" && in >> station && Area(in, &area) && in >> address >> count) {
            out << "values";
            for (uint16_t v : backend.get(station, area, address, count))
                out << " " << v;
        } else if (command == "full" && in >> flag) {
            backend.setFull(flag != 0);
            out << "ok";
        } else if (command == "queued") {
            out << "[";
            const char *comma = "";
            for (const FakeBackend::Queued &q : backend.queued()) {
                out << comma << "{\"id\":" << q.id << ",\"write\":" << (q.write ? "true" : "false")
                    << ",\"station\":" << q.station << ",\"area\":" << Quote(AreaById(q.area).name)
                    << ",\"address\":" << q.address << ",\"count\":" << q.count << ",\"values\":[";
                for (size_t i = 0; i < q.values.size(); ++i)
                    out << (i ? "," : "") << q.values[i];
                out << "]}";
                comma = ",";
            }
            out << "]";
        } else if (command == "finish" && in >> address) {
            std::string how;
            in >> how;
            out << (backend.finish(address, how == "done") ? "ok" : "unknown");
        } else if (command == "online" && in >> address) {
            backend.putOnLine(address);
            out << "ok";
        } else if (command == "linkdown" && in >> flag) {
            backend.setLinkDown(flag != 0);
            out << "ok";
        } else if (command == "withdrawn") {
            out << backend.withdrawn();
        } else if (command == "stats") {
            const lngateway::ServerStats s = gateway.stats();
            out << "{\"accepted\":" << s.accepted << ",\"refused\":" << s.refused << ",\"idleClosed\":" << s.idleClosed
                << ",\"malformed\":" << s.malformed << ",\"overdue\":" << s.overdue << ",\"waiting\":" << s.waiting
                << ",\"departed\":" << Json(s.departed) << ",\"clients\":[";
            for (size_t i = 0; i < s.clients.size(); ++i)
                out << (i ? "," : "") << Json(s.clients[i]);
            out << "]}";
        } else if (command == "logs") {
            std::lock_guard<std::mutex> hold(logLock);
            out << "[";
            for (size_t i = 0; i < logs.size(); ++i)
                out << (i ? "," : "") << Quote(logs[i]);
            out << "]";
        } else {
            out << "error: " << line;
        }
        std::cout << out.str() << std::endl;
    }
    return 0;
}
