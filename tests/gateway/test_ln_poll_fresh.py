#!/usr/bin/python3
"""ln-poll --serve paused: a value is served as good only while it is fresh,
judged when it is answered. ln-poll on ln-line with ln-sim behind, as in
test_ln_poll_serve.py, whose bench this uses."""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_ln_poll_serve import Bench, client, wait_until  # noqa: E402


class Paused(unittest.TestCase):
    def setUp(self):
        self.bench = Bench()
        self.addCleanup(self.bench.close)
        self.c = client(self.bench.port())
        self.addCleanup(self.c.close)

    def test_the_first_answer_after_a_pause_is_0x0B(self):
        b = self.bench
        self.assertFalse(self.c.read_holding_registers(0x0200, 10, slave=1).isError())
        bound_s = b.passes()[-1]["maxAgeMs"] / 1000.0
        # Paused (SIGSTOP) past the bound; the cable pulled meanwhile, so
        # that after the pause no read can make the values fresh again, and
        # only the age of what the mirror holds can say they are not.
        b.poll.p.send_signal(signal.SIGSTOP)
        self.addCleanup(lambda: b.poll.p.send_signal(signal.SIGCONT))
        b.tell_line("pull")
        time.sleep(bound_s + 1.0)  # the pause is what is tested: a second past the bound
        b.poll.p.send_signal(signal.SIGCONT)
        self.assertEqual(0x0B, self.c.read_holding_registers(0x0200, 10, slave=1).exception_code)
        self.assertEqual(0x0B, self.c.read_coils(0x0C00, 16, slave=1).exception_code)
        b.tell_line("plug")
        self.assertTrue(wait_until(lambda: not self.c.read_holding_registers(0x0200, 10, slave=1).isError()))


if __name__ == "__main__":
    unittest.main()
