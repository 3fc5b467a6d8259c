// ln-poll --http polling its simulated controller on a pty: the pass times it
// prints with no page open and with four pages reading its events, in
// interleaved rounds within one run; the figure is the ratio of the two
// medians. Then the memory: ln-poll's resident size while four pages read
// for a while (150 s unless a number of seconds is given), sampled every
// 5 s after a warm-up of 30 s, its growth extrapolated to an hour by a
// least-squares line through the samples.
#include "process.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

const int kPages = 4;

int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0
        || getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) != 0)
        a.sin_port = 0;
    close(fd);
    return ntohs(a.sin_port);
}

// The pass times ("ms") of the next `count` whole passes ln-poll prints.
bool Passes(Process &poll, int count, std::vector<double> *ms)
{
    const std::string key = "\"ms\":";
    // The pass under way began in the other phase.
    if (!poll.waitFor(key, 30))
        return false;
    const size_t from = poll.out().size();
    for (int i = 0; i < count; ++i) {
        if (!poll.waitFor(key, 30))
            return false;
    }
    const std::string &out = poll.out();
    for (size_t at = out.find(key, from); at != std::string::npos; at = out.find(key, at + 1))
        ms->push_back(std::strtod(out.c_str() + at + key.size(), nullptr));
    return true;
}

double Median(std::vector<double> v)
{
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Pages reading /events as a browser does, each on its own connection.
class Pages
{
public:
    Pages(int port, int count)
    {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, port] { read(port); });
    }
    ~Pages()
    {
        stop_ = true;
        for (std::thread &t : threads_)
            t.join();
    }
    int64_t events() const { return events_; }
    int64_t failed() const { return failed_; }

private:
    void read(int port)
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval wait{ 0, 200000 };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0
            || send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
            ++failed_;
            close(fd);
            return;
        }
        char buf[65536];
        char last = 0;
        while (!stop_) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n == 0) {
                ++failed_;
                break;
            }
            for (ssize_t i = 0; i < n; ++i) {
                // An event ends in an empty line.
                if (buf[i] == '\n' && last == '\n')
                    ++events_;
                last = buf[i];
            }
        }
        close(fd);
    }

    std::atomic<bool> stop_{ false };
    std::atomic<int64_t> events_{ 0 }, failed_{ 0 };
    std::vector<std::thread> threads_;
};

long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word) {
        if (word == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv)
{
    const int memorySeconds = argc > 1 ? std::atoi(argv[1]) : 150;
    const int kRounds = 5, kPassesPerPhase = 40;
    const int port = FreePort();
    Process poll(LN_BENCH_POLL_PATH, { "--simulate", "V0:10", "V100:20", "M0:32", "-l", "0", "--json", "--http",
                                       "127.0.0.1:" + std::to_string(port) });
    if (!poll.waitFor("\"ok\":true", 30)) {
        std::printf("ln-poll pass time, %d pages open / none: NOT RUN (ln-poll polls nothing)\n", kPages);
        return 1;
    }
    std::vector<double> quiet, watched;
    int64_t events = 0, failed = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (!Passes(poll, kPassesPerPhase, &quiet))
            break;
        Pages pages(port, kPages);
        const bool ok = Passes(poll, kPassesPerPhase, &watched);
        events += pages.events();
        failed += pages.failed();
        if (!ok)
            break;
    }
    if (quiet.size() < kRounds * kPassesPerPhase || watched.size() < kRounds * kPassesPerPhase || failed != 0
        || events == 0) {
        std::printf("ln-poll pass time, %d pages open / none: NOT RUN (ln-poll stopped, or a page read nothing)\n",
                    kPages);
        return 1;
    }
    const double ratio = Median(watched) / Median(quiet);
    std::printf("ln-poll pass time: none %.3f ms, %d pages open %.3f ms (median of %zu passes each; %lld events "
                "read)\n",
                Median(quiet), kPages, Median(watched), quiet.size(), static_cast<long long>(events));
    std::printf("ln-poll pass time, %d pages open / none: %.3f  target <= 1.020  %s\n", kPages, ratio,
                ratio <= 1.02 ? "met" : "MISSED");

    // Memory: four pages reading, ln-poll's resident size sampled.
    std::vector<double> t, kib;
    {
        Pages pages(port, kPages);
        const auto start = std::chrono::steady_clock::now();
        // New connections' threads and the allocator's arenas settle first.
        const int warmUp = std::min(30, memorySeconds / 4);
        for (int s = 0; s <= memorySeconds; s += 5) {
            // Reading ln-poll's output meanwhile, so that it never waits on it.
            while (std::chrono::steady_clock::now() < start + std::chrono::seconds(s))
                poll.waitFor("\"ms\":", 1);
            if (s < warmUp)
                continue;
            t.push_back(s);
            kib.push_back(static_cast<double>(ResidentKiB(poll.pid())));
        }
        failed = pages.failed();
    }
    poll.signal(SIGTERM);
    poll.wait();
    if (t.size() < 3 || failed != 0) {
        std::printf("ln-poll memory with %d pages open: NOT RUN\n", kPages);
        return 1;
    }
    double mt = 0, mk = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        mt += t[i] / static_cast<double>(t.size());
        mk += kib[i] / static_cast<double>(t.size());
    }
    double num = 0, den = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        num += (t[i] - mt) * (kib[i] - mk);
        den += (t[i] - mt) * (t[i] - mt);
    }
    const double perHour = num / den * 3600.0;
    std::printf("ln-poll resident size with %d pages open: %.0f KiB at %.0f s, %.0f KiB at %.0f s (%zu samples)\n",
                kPages, kib.front(), t.front(), kib.back(), t.back(), t.size());
    std::printf("ln-poll memory growth with %d pages open, extrapolated to an hour: %.0f KiB  target <= 1024 KiB  "
                "%s\n",
                kPages, perHour, perHour <= 1024 ? "met" : "MISSED");
    return 0;
}
