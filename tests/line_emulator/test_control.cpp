// The cable and the master's device under control: pulled and plugged,
// vanished and back; and the commands that do it at run time.
#include "control.h"
#include "line_fixture.h"

#include <utility>

#include <sys/stat.h>

namespace {

// Does not follow the link, so a dangling one still counts as existing.
bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(Control, APulledCableLosesBytesBothWaysUntilPluggedAgain)
{
    Bench b(Options(19200));
    ASSERT_TRUE(b.started);
    b.line->pullCable();
    EXPECT_FALSE(b.line->cablePlugged());
    b.master->send(Pattern(5));
    b.slave->send(Pattern(6));
    // One counter covers both directions: 5 bytes from the master and 6 from the slave make 11.
    // Plugging in before all are counted could let late ones through and spoil the checks below.
    ASSERT_TRUE(WaitFor([&] { return b.line->stats().lostWhilePulled == 11; }));
    b.line->plugCable();
    // The seeds make these bytes differ from the lost ones: the request starts 1, 38, 75 while the
    // lost patterns start 0, 37, 74, so a leaked byte shows.
    const Bytes request = Pattern(3, 1), reply = Pattern(4, 2);
    b.master->send(request);
    EXPECT_EQ(b.slave->receive(request.size()), request) << "only what was sent after plugging";
    b.slave->send(reply);
    EXPECT_EQ(b.master->receive(reply.size()), reply);
    const auto events = lnline::ReadEvents(b.logPath);
    // Comparisons add 0 or 1, so these count matching events. Exactly one of each is expected,
    // with no repeats.
    int pulls = 0, plugs = 0;
    for (const auto &e : events) {
        pulls += e.text == "pull";
        plugs += e.text == "plug";
    }
    EXPECT_EQ(pulls, 1);
    EXPECT_EQ(plugs, 1);
}

TEST(Control, AVanishedDeviceHangsUpItsOpenerAndComesBackAtTheSamePath)
{
    Bench b(Options(19200));
    ASSERT_TRUE(b.started);
    b.line->vanishMaster();
    EXPECT_FALSE(b.line->masterPresent());
    EXPECT_FALSE(Exists(b.line->masterLink()));
    // POLLHUP is reported even though only POLLIN is asked for. The wait is at most 5000 ms.
    pollfd p{ b.master->fd(), POLLIN, 0 };
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    uint8_t byte;
    EXPECT_LE(read(b.master->fd(), &byte, 1), 0) << "a hang-up reads end of file or EIO";

    // The controller's reply meanwhile goes nowhere.
    b.slave->send(Pattern(4));
    // Waiting for the count makes sure the reply is dropped before the device returns; otherwise
    // it could reach the new opener.
    ASSERT_TRUE(WaitFor([&] { return b.line->stats().lostWhileVanished == 4; }));

    b.line->returnMaster();
    EXPECT_TRUE(b.line->masterPresent());
    // The descriptor opened earlier has been hung up, so the returned device is opened anew at the
    // same path.
    Port again(b.line->masterLink(), b.format);
    ASSERT_TRUE(again.ok());
    const Bytes request = Pattern(6), reply = Pattern(6, 4);
    again.send(request);
    EXPECT_EQ(b.slave->receive(request.size()), request);
    b.slave->send(reply);
    EXPECT_EQ(again.receive(reply.size()), reply);
}

TEST(Control, StoppingRemovesBothLinks)
{
    Bench b(Options(19200));
    ASSERT_TRUE(b.started);
    ASSERT_TRUE(Exists(b.line->masterLink()) && Exists(b.line->slaveLink()));
    // The link names are still asked for after the stop, to check that nothing is left there.
    b.line->stop();
    EXPECT_FALSE(Exists(b.line->masterLink()));
    EXPECT_FALSE(Exists(b.line->slaveLink()));
}

TEST(Control, CommandsSetTheLineAndBadOnesAreRefused)
{
    Bench b(Options(19200));
    ASSERT_TRUE(b.started);
    std::string error;
    // An empty line and a comment also count as success, so a script of commands may contain them.
    for (const char *good : { "pull", "plug", "vanish", "return", "echo on", "echo off", "noise 0.01",
                              "drop 0", "latency 32 16", "latency 0 0", "", "# a comment" })
        EXPECT_TRUE(lnline::ApplyCommand(*b.line, good, &error)) << good << ": " << error;
    // The whole message is compared, so any change of wording shows here. A number must use up its
    // whole word, which is why 0.5x is refused, and 0x0.8p0 is refused although it equals 0.5 and
    // lies within the range.
    const std::pair<const char *, const char *> bad[] = {
        { "pul", "unknown command 'pul' (commands: pull, plug, vanish, return, echo, noise, drop, latency)" },
        { "echo", "'echo': expected echo on|off" },
        { "echo maybe", "bad echo 'maybe' (on or off)" },
        { "noise", "'noise': expected noise RATE" },
        { "noise 5", "bad rate '5' for noise (0..1)" },
        { "noise 0.5 extra", "'noise 0.5 extra': expected noise RATE" },
        { "noise 0.5x", "bad rate '0.5x' for noise (0..1)" },
        { "noise 0x1", "bad rate '0x1' for noise (0..1)" },  // decimal only, not hexadecimal
        { "drop 0x0.8p0", "bad rate '0x0.8p0' for drop (0..1)" },
        { "drop -1", "bad rate '-1' for drop (0..1)" },
        { "pull now", "'pull now': expected pull" },
        { "latency 32", "'latency 32': expected latency N MS" },
        { "latency -1 5", "bad chunk '-1' (bytes, 0 for none)" },
        { "latency 32 x", "bad latency 'x' (milliseconds)" },
    };
    for (const auto &c : bad) {
        // Cleared so that a message left from the previous case cannot pass for this one.
        error.clear();
        EXPECT_FALSE(lnline::ApplyCommand(*b.line, c.first, &error)) << c.first;
        EXPECT_EQ(error, c.second) << c.first;
    }

    lnline::ApplyCommand(*b.line, "echo on", &error);
    Port host(b.line->masterLink(), b.format);
    host.send(Pattern(3));
    // The bytes come back to the sender, which shows that the command changed the running line and
    // was not merely accepted.
    EXPECT_EQ(host.receive(3), Pattern(3)) << "echo on, by command";
}

} // namespace
