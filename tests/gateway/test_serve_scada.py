#!/usr/bin/python3
"""ln-poll --serve used as a control room uses a gateway: inputs by their own
functions and unit ids a gateway is addressed by, a read right after a
confirmed write, and writes while the cable is pulled. ln-poll on ln-line
with ln-sim behind, as in test_ln_poll_serve; what the clients get is checked
against ln-sim's memory. Every wait is on a condition."""

import re
import time
import unittest

from test_ln_poll_serve import ANALOG, INPUTS, REGS, Bench, client, mbpoll, mbpoll_values, wait_until

# --serve-timeout's default: every request is answered within it.
DEADLINE_S = 3.0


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
        b, c = self.bench()
        b.tell_line("pull")
        self.assertTrue(wait_until(lambda: any("link down" in l for l in b.poll.lines(err=True))))
        for value in (4242, 4243):
            start = time.monotonic()
            rr = c.write_register(0x0205, value, slave=1)
            self.assertEqual(0x0B, rr.exception_code)
            self.assertLess(time.monotonic() - start, DEADLINE_S)
        self.assertEqual(0x0B, c.read_holding_registers(0x0264, 3, slave=1).exception_code)
        b.tell_line("plug")
        self.assertTrue(wait_until(lambda: any("link up" in l for l in b.poll.lines(err=True))))
        self.assertTrue(wait_until(lambda: not c.read_holding_registers(0x0200, 10, slave=1).isError()))
        self.assertEqual(REGS, b.controller("V0:10"))
        self.assertEqual(REGS, c.read_holding_registers(0x0200, 10, slave=1).registers)


if __name__ == "__main__":
    unittest.main(verbosity=2)
