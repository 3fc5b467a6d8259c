#!/usr/bin/python3
"""ln-poll --serve used as a control room uses a gateway: inputs by their own
functions and unit ids a gateway is addressed by, a read right after a
confirmed write, and writes while the cable is pulled. ln-poll on ln-line
with ln-sim behind, as in test_ln_poll_serve; what the clients get is checked
against ln-sim's memory. Every wait is on a condition."""

import re
import socket
import threading
import time
import unittest

from test_ln_poll_serve import (ANALOG, BOUND_S, FAR, INPUTS, REGS, Bench, client, mbpoll, mbpoll_values,
                                wait_until)

# --serve-timeout's default: every request is answered within it. The
# tests allow a second more for a loaded machine's client and scheduler:
# what they catch is an answer after the outage (8 to 15 s), or none.
DEADLINE_S = 3.0
SLACK_S = 1.0


class Scada(unittest.TestCase):
    def bench(self, *args):
        b = Bench(*args)
        self.addCleanup(b.close)
        c = client(b.port())
        self.addCleanup(c.close)
        return b, c

    def test_inputs_by_0x02_and_0x04_and_units_0_and_255(self):
        b, c = self.bench("X0:16", "AI0:4", "--serve-unit", "0=1", "--serve-unit", "255=1")
        xs, ais = b.controller("X0:16"), b.controller("AI0:4")
        self.assertEqual((INPUTS, ANALOG), (xs, ais))
        for unit in (1, 0, 255):
            rr = c.read_discrete_inputs(0, 16, slave=unit)
            self.assertFalse(rr.isError(), (unit, rr))
            self.assertEqual(xs, [int(x) for x in rr.bits[:16]], unit)
            rr = c.read_input_registers(0, 4, slave=unit)
            self.assertFalse(rr.isError(), (unit, rr))
            self.assertEqual(ais, rr.registers, unit)
        run = mbpoll(b.port(), "-a", "1", "-t", "1", "-r", "0", "-c", "16")
        self.assertEqual(0, run.returncode, run.stdout + run.stderr)
        self.assertEqual({i: v for i, v in enumerate(xs)}, mbpoll_values(run.stdout))
        run = mbpoll(b.port(), "-a", "255", "-t", "3", "-r", "0", "-c", "4")
        self.assertEqual(0, run.returncode, run.stdout + run.stderr)
        self.assertEqual({i: v for i, v in enumerate(ais)}, mbpoll_values(run.stdout))
        # What is served is listed at start, with its addresses and functions.
        served = [l for l in b.poll.lines(err=True) if "served:" in l]
        self.assertTrue(any("unit 255 is station 1" in l for l in served), served)
        self.assertTrue(any(re.search(r"station 1 X0\.\.X15: .* 0\.\.15 .*100001\.\.100016; read 0x01 0x02", l)
                            for l in served), served)
        self.assertTrue(any(re.search(r"station 1 V0\.\.V9: holding registers 512\.\.521 .* 400513\.\.400522; "
                                      r"read 0x03, write 0x06 0x10", l) for l in served), served)

    def test_a_read_right_after_a_confirmed_write_is_served(self):
        b, c = self.bench()
        for value in range(1, 21):
            self.assertFalse(c.write_register(0x0205, value, slave=1).isError())
            rr = c.read_holding_registers(0x0200, 10, slave=1)
            self.assertFalse(rr.isError(), (value, rr))
            self.assertEqual(REGS[:5] + [value] + REGS[6:], rr.registers)
        self.assertEqual(20, b.controller("V0:10")[5])

    def test_writes_while_the_cable_is_pulled_are_answered_at_once_and_never_land(self):
        # ln-poll's own reply timeout and retries: a write queued behind the
        # outage would wait for several seconds of give-ups.
        b, c = self.bench("-o", "1", "--retries", "2")
        b.tell_line("pull")
        self.assertTrue(wait_until(lambda: any("link down" in l for l in b.poll.lines(err=True))))
        for value in (4242, 4243):
            start = time.monotonic()
            rr = c.write_register(0x0205, value, slave=1)
            self.assertEqual(0x0B, rr.exception_code)
            self.assertLess(time.monotonic() - start, DEADLINE_S + SLACK_S)
        self.assertEqual(0x0B, c.read_holding_registers(0x0264, 3, slave=1).exception_code)
        b.tell_line("plug")
        self.assertTrue(wait_until(lambda: any("link up" in l for l in b.poll.lines(err=True))))
        self.assertTrue(wait_until(lambda: not c.read_holding_registers(0x0200, 10, slave=1).isError()))
        self.assertEqual(REGS, b.controller("V0:10"))
        self.assertEqual(REGS, c.read_holding_registers(0x0200, 10, slave=1).registers)

    def test_writes_asked_as_the_cable_is_pulled_are_answered_in_time_and_never_land_later(self):
        b, _ = self.bench()
        clients = [client(b.port()) for _ in range(4)]
        for c in clients:
            self.addCleanup(c.close)
        b.tell_line("pull")
        # Side by side, so that all but one wait behind another: each is
        # answered within the deadline, withdrawn, refused or given up on the
        # line (or done, if it went out before the pull took hold), and what
        # the answer says holds once the cable is back: done landed, 0x0B
        # never lands later.
        answers = {}

        def write(i, c):
            start = time.monotonic()
            rr = c.write_register(0x0201 + i, 5000 + i, slave=1)
            answers[i] = (rr.isError(), time.monotonic() - start)
        threads = [threading.Thread(target=write, args=(i, c)) for i, c in enumerate(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(BOUND_S)
        self.assertEqual(4, len(answers), answers)
        expected = list(REGS)
        for i, (failed, took) in answers.items():
            self.assertLess(took, DEADLINE_S + SLACK_S, i)
            if not failed:
                expected[1 + i] = 5000 + i
        b.tell_line("plug")
        self.assertTrue(wait_until(lambda: any("link up" in l for l in b.poll.lines(err=True))))
        # Two whole passes after the link came back: nothing was left to land.
        after = len(b.passes())
        self.assertTrue(wait_until(lambda: len(b.passes()) > after + 2 and b.passes()[-1]["ok"]))
        self.assertEqual(expected, b.controller("V0:10"))

    def test_silent_and_flooding_clients_leave_a_new_one_served_at_its_first_try(self):
        b, c = self.bench()
        silent = [socket.create_connection(("127.0.0.1", b.port()), timeout=BOUND_S) for _ in range(33)]
        for s in silent:
            self.addCleanup(s.close)
        floods = [client(b.port()) for _ in range(4)]
        for f in floods:
            self.addCleanup(f.close)
        stop = threading.Event()

        def flood(f):
            while not stop.is_set():
                f.read_holding_registers(0x0264, 3, slave=1)  # V100..V102: through the line
        threads = [threading.Thread(target=flood, args=(f,)) for f in floods]
        for t in threads:
            t.start()
        self.addCleanup(lambda: [t.join(BOUND_S) for t in threads])
        self.addCleanup(stop.set)
        new = client(b.port())
        self.addCleanup(new.close)
        for i in range(10):
            rr = new.write_register(0x0207, 100 + i, slave=1)
            self.assertFalse(rr.isError(), (i, rr))
            rr = new.read_holding_registers(0x0265, 2, slave=1)
            self.assertFalse(rr.isError(), (i, rr))
            self.assertEqual(FAR[1:], rr.registers)
        stop.set()
        self.assertEqual(109, b.controller("V0:10")[7])


if __name__ == "__main__":
    unittest.main(verbosity=2)
