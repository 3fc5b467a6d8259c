// A tool of the build (ln-poll, ln-sim, ln-line) run as a child process, as a
// user runs it: its output gathered, signals sent, its processor time read.
// Under a cross build the tool runs through the same emulator as the tests
// (LN_TOOL_EMULATOR, empty otherwise).
#ifndef LN_TEST_PROCESS_H
#define LN_TEST_PROCESS_H

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

class Process
{
public:
    // As root, `asNobody` drops to an unprivileged user first (exit 127 if
    // the tool cannot run then).
    Process(const std::string &tool, const std::vector<std::string> &args, bool asNobody = false)
    {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0)
            return;
        // Made before the fork: the child of a process with threads (a line
        // emulator, a simulator) must not allocate, since another thread may
        // have held the allocator's lock at the fork.
        // A program found on PATH (tshark) is the host's own, never emulated.
        std::vector<std::string> words;
        if (tool.find('/') != std::string::npos)
            words = Split(LN_TOOL_EMULATOR);
        words.push_back(tool);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            // Nothing of the test's own, such as a pseudo-terminal's master
            // side, may stay open in the tool: closing it must close it.
            for (int fd = 3; fd < 1024; ++fd)
                close(fd);
            if (asNobody && (setgid(kNobody) != 0 || setuid(kNobody) != 0))
                _exit(127);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
        fcntl(err_, F_SETFL, O_NONBLOCK);
    }
    ~Process()
    {
        if (pid_ > 0 && status_ == kRunning) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
        if (err_ >= 0)
            close(err_);
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    const std::string &out() { return out_text_; }
    const std::string &err() { return err_text_; }

    // Reads until the output holds `text` after the end of what the last
    // wait found (or after `from`); false after `seconds`. A wait for the
    // second of two like lines is never met by the first.
    bool waitFor(const std::string &text, double seconds = 20, size_t from = std::string::npos)
    {
        if (from == std::string::npos)
            from = waited_;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        size_t at;
        while ((at = out_text_.find(text, from)) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until || !pump(10)) {
                at = out_text_.find(text, from);
                break;
            }
        }
        if (at == std::string::npos)
            return false;
        waited_ = at + text.size();
        return true;
    }
    // Reads until standard error holds `text`; false after `seconds`.
    bool waitForErr(const std::string &text, double seconds = 20)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (err_text_.find(text) == std::string::npos && std::chrono::steady_clock::now() < until)
            pump(10);
        return err_text_.find(text) != std::string::npos;
    }
    // Waits for the exit; the exit status, or -1 when killed or still running after `seconds`.
    int wait(double seconds = 20)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (status_ == kRunning && std::chrono::steady_clock::now() < until) {
            pump(10);
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : kKilled;
        }
        while (pump(0)) {
        }
        return status_ == kRunning || status_ == kKilled ? -1 : status_;
    }
    void signal(int number) { kill(pid_, number); }
    // Standard output is left in its pipe from now on, as by a reader that
    // stopped reading: the pipe fills, and then the tool's writes block.
    void leaveOutUnread() { readOut_ = false; }
    // Bytes of standard output in its pipe, not read yet.
    int unreadOut() const
    {
        int n = 0;
        return ioctl(out_, FIONREAD, &n) == 0 ? n : -1;
    }
    // Some thread of the tool sits in a write to a full pipe.
    bool blockedInPipeWrite() const
    {
        DIR *tasks = opendir(("/proc/" + std::to_string(pid_) + "/task").c_str());
        if (!tasks)
            return false;
        bool blocked = false;
        while (dirent *t = readdir(tasks)) {
            char wchan[64] = {};
            FILE *f = fopen(("/proc/" + std::to_string(pid_) + "/task/" + t->d_name + "/wchan").c_str(), "r");
            if (!f)
                continue;
            const size_t n = fread(wchan, 1, sizeof wchan - 1, f);
            fclose(f);
            blocked = blocked || std::string(wchan, n).find("pipe_write") != std::string::npos;
        }
        closedir(tasks);
        return blocked;
    }
    // User and system time the process has taken so far, in clock ticks.
    long long cpuTicks() const
    {
        FILE *f = fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
        if (!f)
            return -1;
        char text[1024] = {};
        const size_t n = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        const std::string stat(text, n);
        // Fields after the command name, which may hold spaces: state is the first.
        std::vector<std::string> fields = Split(stat.substr(stat.rfind(')') + 2));
        return fields.size() > 12 ? std::stoll(fields[11]) + std::stoll(fields[12]) : -1;
    }

    // Runs a tool to its end (killed after 20 s): the exit status, and its output.
    static int Run(const std::string &tool, const std::vector<std::string> &args, std::string *out,
                   std::string *err = nullptr, bool asNobody = false)
    {
        Process p(tool, args, asNobody);
        const int status = p.wait();
        *out = p.out();
        if (err)
            *err = p.err();
        return status;
    }

private:
    static const int kRunning = -2, kKilled = -3;
    static const int kNobody = 65534;

    static std::vector<std::string> Split(const std::string &text)
    {
        std::vector<std::string> words;
        for (size_t at = 0; at < text.size();) {
            const size_t space = text.find(' ', at);
            const size_t end = space == std::string::npos ? text.size() : space;
            if (end > at)
                words.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return words;
    }
    // False once both pipes are at their end.
    bool pump(int ms)
    {
        pollfd p[2] = { { readOut_ ? out_ : -1, POLLIN, 0 }, { err_, POLLIN, 0 } };
        poll(p, 2, ms);
        const bool a = readOut_ && drain(out_, &out_text_), b = drain(err_, &err_text_);
        return a || b;
    }
    static bool drain(int fd, std::string *into)
    {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            into->append(buf, static_cast<size_t>(n));
        return n != 0;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    int status_ = kRunning;
    bool readOut_ = true;
    size_t waited_ = 0;  // where the last wait's text ended in out_text_
    std::string out_text_, err_text_;
};

#endif
