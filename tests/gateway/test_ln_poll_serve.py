#!/usr/bin/python3
"""ln-poll --serve as a SCADA client sees it: ln-poll on ln-line with ln-sim
behind, and pymodbus's client, mbpoll and raw sockets on its port. What the
clients get is checked against ln-sim's own memory (its --dump on SIGUSR1).
Every wait is on a condition."""

import json
import os
import re
import shlex
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from pymodbus.client import ModbusTcpClient

POLL = os.environ["LN_POLL"]
SIM = os.environ["LN_SIM"]
LINE = os.environ["LN_LINE"]
EMULATOR = shlex.split(os.environ.get("LN_TOOL_EMULATOR", ""))
MBPOLL = os.environ.get("LN_MBPOLL", "mbpoll")
BOUND_S = 60.0
WIRE = ["-b", "115200", "-P", "none"]

REGS = [11, 22, 33, 0x7FFF, 0x8000, 0xFFFF, 1234, 7, 8, 9]
BITS = [1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 1, 1]
FAR = [501, 502, 503]  # V100..V102, outside what ln-poll polls
INPUTS = [0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 1]  # X0..X15
ANALOG = [4095, 0, 17, 0x8001]  # AI0..AI3


def wait_until(condition, bound=BOUND_S):
    until = time.monotonic() + bound
    while not condition():
        if time.monotonic() >= until:
            return condition()
        time.sleep(0.005)
    return True


class Tool:
    """A tool run as a user runs it; its output lines gathered as they come."""

    def __init__(self, path, args):
        self.p = subprocess.Popen(EMULATOR + [path] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, bufsize=1)
        self.lock = threading.Lock()
        self.out, self.err = [], []
        self.readers = []
        for stream, lines in ((self.p.stdout, self.out), (self.p.stderr, self.err)):
            t = threading.Thread(target=self._gather, args=(stream, lines), daemon=True)
            t.start()
            self.readers.append(t)

    def _gather(self, stream, lines):
        for line in stream:
            with self.lock:
                lines.append(line.rstrip("\n"))

    def lines(self, err=False):
        with self.lock:
            return list(self.err if err else self.out)

    def both(self):
        with self.lock:
            return self.out + self.err

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        try:
            self.p.wait(timeout=BOUND_S)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        # The last lines are read only once the readers reach the end.
        for t in self.readers:
            t.join(timeout=BOUND_S)


class Bench:
    """ln-line between ln-poll --serve and ln-sim."""

    def __init__(self, *poll_args):
        self.dir = tempfile.TemporaryDirectory(prefix="ln-serve-")
        d = self.dir.name
        self.control = os.path.join(d, "control")
        self.line = Tool(LINE, WIRE + ["--control", self.control, os.path.join(d, "m"), os.path.join(d, "s")])
        assert wait_until(lambda: os.path.exists(os.path.join(d, "s")) and os.path.exists(self.control))
        self.sim = Tool(SIM, [os.path.join(d, "s")] + WIRE + [
            "--still", "--set", "V0=" + ",".join(map(str, REGS)), "--set", "M0=" + ",".join(map(str, BITS)),
            "--set", "V100=" + ",".join(map(str, FAR)), "--dump", "V0:10", "--dump", "M0:16", "--dump", "V100:3",
            "--set", "X0=" + ",".join(map(str, INPUTS)), "--set", "AI0=" + ",".join(map(str, ANALOG)),
            "--dump", "X0:16", "--dump", "AI0:4"])
        assert wait_until(lambda: any("station 1" in l for l in self.sim.both()))
        # A short give-up, so that a pulled cable shows soon.
        self.poll = Tool(POLL, [os.path.join(d, "m")] + WIRE + [
            "V0:10", "M0:16", "-l", "20", "-o", "0.2", "--retries", "1", "--json", "--stats", "--serve", "0"]
            + list(poll_args))
        assert wait_until(lambda: self.port() is not None), self.poll.lines(err=True)
        # Served from the mirror once the first pass read it.
        assert wait_until(lambda: self.passes() and self.passes()[-1]["ok"])

    def port(self):
        for l in self.poll.lines(err=True):
            m = re.search(r"serving Modbus TCP on 127\.0\.0\.1:(\d+)", l)
            if m:
                return int(m.group(1))
        return None

    def json_lines(self, key):
        out = []
        for l in self.poll.lines():
            if l.startswith("{"):
                o = json.loads(l)
                if key in o:
                    out.append(o)
        return out

    def passes(self):
        return self.json_lines("pass")

    def controller(self, name):
        """ln-sim's memory for a --dump range, as it prints it on SIGUSR1."""
        before = len(self.sim.both())
        self.sim.p.send_signal(signal.SIGUSR1)
        pattern = re.compile(r"%s@1 = (.*)$" % re.escape(name))

        def fresh():
            return [pattern.search(l) for l in self.sim.both()[before:] if pattern.search(l)]
        assert wait_until(lambda: fresh()), self.sim.both()
        return [int(v) for v in fresh()[0].group(1).split()]

    def tell_line(self, command):
        with open(self.control, "w") as f:
            f.write(command + "\n")

    def close(self):
        self.poll.stop()
        self.sim.stop()
        self.line.stop()
        self.dir.cleanup()


def client(port):
    c = ModbusTcpClient("127.0.0.1", port=port, timeout=BOUND_S, retries=0)
    assert c.connect()
    return c


def mbap(transaction, unit, pdu, length=None):
    return struct.pack(">HHHB", transaction, 0, len(pdu) + 1 if length is None else length, unit) + pdu


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def recv_reply(s):
    transaction, protocol, length, unit = struct.unpack(">HHHB", recv_exact(s, 7))
    return transaction, unit, recv_exact(s, length - 1)


def closed_by_server(s):
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


def mbpoll(port, *args):
    return subprocess.run([MBPOLL, "-m", "tcp", "-p", str(port), "-0", "-1", "-o", "10"] + list(args)
                          + ["127.0.0.1"], capture_output=True, text=True, timeout=BOUND_S)


def mbpoll_values(output):
    values = {}
    for line in output.splitlines():
        if line.startswith("["):
            address, value = line.split(":", 1)
            values[int(address.strip("[]"))] = int(value.split()[0])
    return values


class Serve(unittest.TestCase):
    def setUp(self):
        self.bench = Bench()
        self.addCleanup(self.bench.close)
        self.c = client(self.bench.port())
        self.addCleanup(self.c.close)

    def test_reads_equal_the_controllers_memory(self):
        b = self.bench
        regs, bits = b.controller("V0:10"), b.controller("M0:16")
        self.assertEqual(REGS, regs)
        self.assertEqual(regs, self.c.read_holding_registers(0x0200, 10, slave=1).registers)
        self.assertEqual(bits, [int(x) for x in self.c.read_coils(0x0C00, 16, slave=1).bits[:16]])
        run = mbpoll(b.port(), "-a", "1", "-t", "4", "-r", str(0x0200), "-c", "10")
        self.assertEqual(0, run.returncode, run.stderr)
        self.assertEqual({0x0200 + i: v for i, v in enumerate(regs)}, mbpoll_values(run.stdout))
        # Outside the polled blocks: read once on the line.
        self.assertEqual(b.controller("V100:3"), self.c.read_holding_registers(0x0264, 3, slave=1).registers)
        # A station ln-poll does not talk to.
        self.assertEqual(0x0A, self.c.read_holding_registers(0x0200, 1, slave=2).exception_code)
        # The clients line of a pass after all of them counts each.
        def figures():
            lines = b.json_lines("clients")
            return lines[-1]["clients"] if lines else {}
        self.assertTrue(wait_until(lambda: figures().get("exceptions") == 1), figures())
        self.assertEqual((1, 0), (figures()["once"], figures()["notValid"]))
        self.assertGreaterEqual(figures()["fromMirror"], 2)

    def test_writes_land_in_the_controller_and_the_table_agrees(self):
        b = self.bench
        rr = self.c.write_registers(0x0205, [4321, 17], slave=1)
        self.assertFalse(rr.isError(), rr)
        self.assertEqual([4321, 17], b.controller("V0:10")[5:7])
        self.assertFalse(self.c.write_coil(0x0C03, False, slave=1).isError())
        self.assertEqual(0, b.controller("M0:16")[3])
        run = subprocess.run([MBPOLL, "-m", "tcp", "-p", str(b.port()), "-0", "-1", "-o", "10", "-a", "1", "-t", "4",
                              "-r", str(0x0209), "127.0.0.1", "1000"], capture_output=True, text=True, timeout=BOUND_S)
        self.assertEqual(0, run.returncode, run.stdout + run.stderr)
        self.assertEqual(1000, b.controller("V0:10")[9])
        # Read-only areas: refused before anything is queued.
        self.assertEqual(0x02, self.c.write_coil(0x0001, True, slave=1).exception_code)   # X1
        self.assertEqual(0x02, self.c.write_register(0x0001, 5, slave=1).exception_code)  # AI1
        # A pass that began after the writes shows them; the server serves them too.
        after = len(b.passes())
        self.assertTrue(wait_until(lambda: len(b.passes()) > after + 1))
        table = b.passes()[-1]["values"]
        self.assertEqual([4321, 17], table["V0:10"][5:7])
        self.assertEqual(1000, table["V0:10"][9])
        self.assertEqual(0, table["M0:16"][3])
        self.assertEqual(table["V0:10"], self.c.read_holding_registers(0x0200, 10, slave=1).registers)
        marks = [o["clientWrite"] for o in b.json_lines("clientWrite") if o["status"] == 1]
        self.assertEqual(["V5@1=4321,17", "M3@1=0", "V9@1=1000"], marks)

    def test_a_pulled_cable_gets_0x0B_and_never_a_value(self):
        b = self.bench
        self.assertEqual(REGS, self.c.read_holding_registers(0x0200, 10, slave=1).registers)
        b.tell_line("pull")
        # Until the first give-up, the mirror's values are the last read well.
        self.assertTrue(wait_until(lambda: self.c.read_holding_registers(0x0200, 10, slave=1).isError()))
        for _ in range(50):
            rr = self.c.read_holding_registers(0x0200, 10, slave=1)
            self.assertEqual(0x0B, rr.exception_code)
            self.assertEqual(0x0B, self.c.read_coils(0x0C00, 16, slave=1).exception_code)
        # Through the line: given up.
        self.assertEqual(0x0B, self.c.read_holding_registers(0x0264, 3, slave=1).exception_code)
        self.assertEqual(0x0B, self.c.write_register(0x0200, 99, slave=1).exception_code)
        b.tell_line("plug")
        self.assertTrue(wait_until(lambda: not self.c.read_holding_registers(0x0200, 10, slave=1).isError()))
        regs = b.controller("V0:10")
        self.assertEqual(REGS, regs)
        self.assertTrue(wait_until(lambda: self.c.read_holding_registers(0x0200, 10, slave=1).registers == regs))

    def test_split_and_malformed_requests(self):
        b = self.bench
        s = socket.create_connection(("127.0.0.1", b.port()), timeout=BOUND_S)
        self.addCleanup(s.close)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        frames = b"".join(mbap(10 + i, 1, struct.pack(">BHH", 0x03, 0x0200 + i, 2)) for i in range(3))
        for byte in frames:
            s.send(bytes([byte]))
        for i in range(3):
            transaction, unit, pdu = recv_reply(s)
            self.assertEqual((10 + i, 1), (transaction, unit))
            self.assertEqual(list(struct.unpack(">2H", pdu[2:])), REGS[i:i + 2])
        bad = socket.create_connection(("127.0.0.1", b.port()), timeout=BOUND_S)
        self.addCleanup(bad.close)
        bad.sendall(mbap(1, 1, struct.pack(">BHH", 0x03, 0x0200, 1), length=300))
        self.assertTrue(closed_by_server(bad))
        self.assertTrue(wait_until(lambda: any("client" in l and "closed" in l for l in b.poll.lines(err=True))))
        # The others are served on.
        s.sendall(mbap(20, 1, struct.pack(">BHH", 0x03, 0x0200, 1)))
        self.assertEqual((20, 1, bytes([0x03, 0x02]) + struct.pack(">H", REGS[0])), recv_reply(s))

    def test_more_clients_than_the_bound(self):
        b = self.bench
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        # The server takes 32; the pymodbus client of setUp is one.
        for i in range(31):
            s = socket.create_connection(("127.0.0.1", b.port()), timeout=BOUND_S)
            held.append(s)
            s.sendall(mbap(i, 1, struct.pack(">BHH", 0x03, 0x0200, 1)))
            self.assertEqual(i, recv_reply(s)[0])
        # One more is served; the client silent longest (setUp's) makes room.
        extra = socket.create_connection(("127.0.0.1", b.port()), timeout=BOUND_S)
        held.append(extra)
        extra.sendall(mbap(99, 1, struct.pack(">BHH", 0x03, 0x0200, 1)))
        self.assertEqual(99, recv_reply(extra)[0])
        self.assertTrue(wait_until(lambda: any("silent longest" in l for l in b.poll.lines(err=True))))
        for i, s in enumerate(held):
            s.sendall(mbap(i, 1, struct.pack(">BHH", 0x03, 0x0200, 1)))
            self.assertEqual(i, recv_reply(s)[0])
        # The figures at exit count each client.
        b.poll.stop()
        gateway = b.json_lines("gateway")[-1]["gateway"]
        self.assertEqual((33, 1), (gateway["accepted"], gateway["refused"]))
        self.assertEqual(32, len(gateway["clients"]))


class Option(unittest.TestCase):
    def run_poll(self, *args):
        return subprocess.run(EMULATOR + [POLL] + list(args), capture_output=True, text=True, timeout=BOUND_S)

    def test_refused_and_warned(self):
        for bad in ("abc", "127.0.0.1:", "1.2.3:502", "70000", "example.org:502"):
            run = self.run_poll("--simulate", "V0", "-1", "--serve", bad)
            self.assertEqual(2, run.returncode, bad)
            self.assertEqual(1, len(run.stderr.splitlines()), run.stderr)
        self.assertEqual(2, self.run_poll("--scan", "--serve", "0").returncode)
        for bad in (["--serve-unit", "256=1"], ["--serve-unit", "0=248"], ["--serve-unit", "0"],
                    ["--serve-unit", "=1"], ["--serve-timeout", "0"], ["--serve-clients", "0"],
                    ["--serve-idle", "0"], ["--serve-per-client", "0"]):
            run = self.run_poll("--simulate", "V0", "-1", "--serve", "0", *bad)
            self.assertEqual(2, run.returncode, bad)
            self.assertEqual(1, len(run.stderr.splitlines()), run.stderr)
        run = self.run_poll("--simulate", "V0", "-1", "--serve-timeout", "5")
        self.assertEqual(2, run.returncode)
        self.assertIn("--serve was not given", run.stderr)
        # Off loopback: one warning line, then served all the same.
        run = self.run_poll("--simulate", "V0", "-1", "--serve", "0.0.0.0:0")
        self.assertEqual(0, run.returncode, run.stderr)
        warnings = [l for l in run.stderr.splitlines() if "warning" in l]
        self.assertEqual(1, len(warnings), run.stderr)
        self.assertIn("anyone who reaches it can read and write the controller", warnings[0])
        run = self.run_poll("--simulate", "V0", "-1", "--serve", "localhost:0")
        self.assertEqual(0, run.returncode, run.stderr)
        self.assertNotIn("warning", run.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
