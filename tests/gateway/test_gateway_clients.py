#!/usr/bin/python3
"""The gateway as SCADA clients see it: pymodbus's client, mbpoll and raw
sockets, written apart from the server, against the server running over the
fake controller (gateway_fixture). Every wait is on a condition."""

import json
import os
import shlex
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from pymodbus.client import ModbusTcpClient

FIXTURE = os.environ["LN_GATEWAY_FIXTURE"]
EMULATOR = shlex.split(os.environ.get("LN_TOOL_EMULATOR", ""))
MBPOLL = os.environ.get("LN_MBPOLL", "mbpoll")
BOUND_S = 30.0


def wait_until(condition, bound=BOUND_S):
    until = time.monotonic() + bound
    while not condition():
        if time.monotonic() >= until:
            return condition()
        time.sleep(0.001)
    return True


class Gateway:
    def __init__(self, *options):
        self.p = subprocess.Popen(EMULATOR + [FIXTURE] + [str(o) for o in options],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        first = self.p.stdout.readline().split()
        assert first and first[0] == "port", first
        self.port = int(first[1])

    def cmd(self, text):
        self.p.stdin.write(text + "\n")
        self.p.stdin.flush()
        answer = self.p.stdout.readline().strip()
        assert not answer.startswith("error"), answer
        return answer

    def json(self, text):
        return json.loads(self.cmd(text))

    def queued(self):
        return self.json("queued")

    def close(self):
        self.p.stdin.close()
        self.p.wait()
        self.p.stdout.close()


# --- Raw MBAP -------------------------------------------------------------

def mbap(transaction, unit, pdu, protocol=0, length=None):
    if length is None:
        length = len(pdu) + 1
    return struct.pack(">HHHB", transaction, protocol, length, unit) + pdu


def read_pdu(function, address, count):
    return struct.pack(">BHH", function, address, count)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=BOUND_S)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def recv_reply(s):
    """One reply: (transaction, unit, pdu)."""
    head = recv_exact(s, 7)
    transaction, protocol, length, unit = struct.unpack(">HHHB", head)
    assert protocol == 0
    return transaction, unit, recv_exact(s, length - 1)


def closed_by_server(s):
    """Waits (bounded by the socket's timeout) until the server closes."""
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


def nothing_yet(s):
    """No byte has come so far (the server has not answered yet)."""
    s.setblocking(False)
    try:
        s.recv(1, socket.MSG_PEEK)
        return False
    except BlockingIOError:
        return True
    finally:
        s.settimeout(BOUND_S)


def registers(pdu):
    return list(struct.unpack(">%dH" % (pdu[1] // 2), pdu[2:]))


# --- Clients apart from the server ---------------------------------------

def pymodbus(port):
    c = ModbusTcpClient("127.0.0.1", port=port, timeout=BOUND_S, retries=0)
    assert c.connect()
    return c


def mbpoll(port, *args):
    return subprocess.run([MBPOLL, "-m", "tcp", "-p", str(port), "-0", "-1", "-o", "10"] + list(args)
                          + ["127.0.0.1"], capture_output=True, text=True, timeout=60)


def mbpoll_values(output):
    """mbpoll prints one '[address]: \tvalue' line per value."""
    values = {}
    for line in output.splitlines():
        if line.startswith("["):
            address, value = line.split(":", 1)
            values[int(address.strip("[]"))] = int(value.split()[0])
    return values


def in_thread(function):
    result = {}
    t = threading.Thread(target=lambda: result.setdefault("value", function()))
    t.start()
    return t, result


class GatewayCase(unittest.TestCase):
    options = ()

    def setUp(self):
        self.gw = Gateway(*self.options)
        self.addCleanup(self.gw.close)

    def queued_like(self, **want):
        def match():
            for q in self.gw.queued():
                if all(q[k] == v for k, v in want.items()):
                    return q
            return None
        self.assertTrue(wait_until(lambda: match() is not None), "never queued: %r" % want)
        return match()


class Mirror(GatewayCase):
    def setUp(self):
        super().setUp()
        self.regs = [0, 1, 0x7FFF, 0x8000, 0xFFFF, 1234, 42, 7, 65000, 3]
        self.bits = [1, 0, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0, 1, 1, 0, 1, 1]
        self.gw.cmd("set 1 V 0 " + " ".join(map(str, self.regs)))
        self.gw.cmd("poll 1 V 0 10")
        self.gw.cmd("set 1 M 8 " + " ".join(map(str, self.bits)))
        self.gw.cmd("poll 1 M 8 17")

    def test_values_served_equal_the_backends(self):
        c = pymodbus(self.gw.port)
        self.addCleanup(c.close)
        rr = c.read_holding_registers(0x0200, 10, slave=1)
        self.assertFalse(rr.isError(), rr)
        self.assertEqual(self.regs, rr.registers)
        rr = c.read_coils(0x0C08, 17, slave=1)
        self.assertFalse(rr.isError(), rr)
        self.assertEqual(self.bits, [int(b) for b in rr.bits[:17]])
        # The middle of a polled block.
        rr = c.read_holding_registers(0x0203, 2, slave=1)
        self.assertEqual(self.regs[3:5], rr.registers)

        run = mbpoll(self.gw.port, "-a", "1", "-t", "4", "-r", str(0x0200), "-c", "10")
        self.assertEqual(0, run.returncode, run.stderr)
        self.assertEqual({0x0200 + i: v for i, v in enumerate(self.regs)}, mbpoll_values(run.stdout))
        run = mbpoll(self.gw.port, "-a", "1", "-t", "0", "-r", str(0x0C08), "-c", "17")
        self.assertEqual(0, run.returncode, run.stderr)
        self.assertEqual({0x0C08 + i: v for i, v in enumerate(self.bits)}, mbpoll_values(run.stdout))
        # Answered from the mirror: nothing went to the line.
        self.assertEqual([], self.gw.queued())

    def test_a_range_not_valid_is_0x0B_never_the_last_value(self):
        c = pymodbus(self.gw.port)
        self.addCleanup(c.close)
        self.gw.cmd("valid 1 V 4 1 0")
        for address, count in ((0x0204, 1), (0x0200, 10), (0x0203, 2)):
            rr = c.read_holding_registers(address, count, slave=1)
            self.assertTrue(rr.isError(), (address, count))
            self.assertEqual(0x0B, rr.exception_code)
        rr = c.read_holding_registers(0x0200, 4, slave=1)
        self.assertEqual(self.regs[:4], rr.registers)
        run = mbpoll(self.gw.port, "-a", "1", "-t", "4", "-r", str(0x0204))
        self.assertNotIn(0x0204, mbpoll_values(run.stdout))
        self.assertIn("failed", run.stdout + run.stderr)
        self.gw.cmd("valid 1 V 4 1 1")
        rr = c.read_holding_registers(0x0200, 10, slave=1)
        self.assertEqual(self.regs, rr.registers)
        self.assertEqual([], self.gw.queued())

    def test_a_station_ln_poll_does_not_serve_is_0x0A(self):
        c = pymodbus(self.gw.port)
        self.addCleanup(c.close)
        for unit in (2, 0, 248):
            rr = c.read_holding_registers(0x0200, 1, slave=unit)
            self.assertEqual(0x0A, rr.exception_code, unit)
        self.gw.cmd("serve 1 2")
        self.gw.cmd("set 2 V 0 99")
        self.gw.cmd("poll 2 V 0 1")
        self.assertEqual([99], c.read_holding_registers(0x0200, 1, slave=2).registers)
        self.assertEqual(self.regs[:1], c.read_holding_registers(0x0200, 1, slave=1).registers)

    def test_counters_per_client(self):
        a, b = pymodbus(self.gw.port), pymodbus(self.gw.port)
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        for _ in range(3):
            a.read_holding_registers(0x0200, 2, slave=1)
        b.read_coils(0x0C08, 1, slave=1)
        b.read_input_registers(0x0100, 1, slave=1)  # AQ0 is no input: 0x02
        clients = sorted(self.gw.json("stats")["clients"], key=lambda c: c["id"])
        self.assertEqual([3, 2], [c["requests"] for c in clients])
        self.assertEqual([3, 1], [c["fromMirror"] for c in clients])
        self.assertEqual([0, 1], [c["exceptions"] for c in clients])
        # 3 requests of 12 bytes; 3 replies of 9 + 2 * 2.
        self.assertEqual((36, 39), (clients[0]["bytesIn"], clients[0]["bytesOut"]))


class Exceptions(GatewayCase):
    def test_codes(self):
        s = connect(self.gw.port)
        self.addCleanup(s.close)
        cases = [
            (read_pdu(0x02, 0x0400, 1), 0x02),     # past X, the only discrete inputs
            (read_pdu(0x04, 0x0100, 1), 0x02),     # AQ, no input register
            (read_pdu(0x04, 0x0000, 126), 0x03),
            (bytes([0x07]), 0x01),
            (bytes([0x2B, 0x0E, 0x01, 0x00]), 0x01),
            (bytes([0x08, 0x00, 0x00, 0x12, 0x34]), 0x01),
            (read_pdu(0x01, 0x0400, 1), 0x02),     # between X and Y
            (read_pdu(0x01, 0x77FF, 2), 0x02),     # past the end of S
            (read_pdu(0x03, 0x4500, 1), 0x02),     # past SV
            (read_pdu(0x03, 0x0200, 0), 0x03),
            (read_pdu(0x03, 0x0200, 126), 0x03),
            (struct.pack(">BHH", 0x05, 0x0600, 0x1234), 0x03),
            # Sound MBAP frames whose PDU is not its function's length.
            (read_pdu(0x03, 0x0200, 1) + b"\0\0", 0x03),
            (read_pdu(0x04, 0x0000, 1)[:3], 0x03),
            (struct.pack(">BHHB", 0x10, 0x0200, 1, 2) + b"\0", 0x03),
            (struct.pack(">BHH", 0x10, 0x0200, 1), 0x03),
        ]
        for i, (pdu, code) in enumerate(cases):
            s.sendall(mbap(i, 1, pdu))
            transaction, unit, reply = recv_reply(s)
            self.assertEqual((i, 1), (transaction, unit))
            self.assertEqual(bytes([pdu[0] | 0x80, code]), reply, pdu.hex())
        c = pymodbus(self.gw.port)
        self.addCleanup(c.close)
        self.assertEqual(0x02, c.read_discrete_inputs(0x0400, 1, slave=1).exception_code)
        self.assertEqual(0x02, c.read_coils(0x0400, 1, slave=1).exception_code)
        self.assertEqual([], self.gw.queued())
        # A PDU error leaves the connection as it was.
        self.gw.cmd("poll 1 V 0 1")
        s.sendall(mbap(77, 1, read_pdu(0x03, 0x0200, 1)))
        self.assertEqual((77, 1, bytes([0x03, 0x02, 0, 0])), recv_reply(s))


class Inputs(GatewayCase):
    """X by 0x02 and AI by 0x04, as SCADA clients read inputs, beside 0x01 and 0x03."""

    def test_inputs_by_their_own_functions(self):
        xs = [1, 0, 1, 1, 0, 0, 0, 1, 1, 0]
        ais = [7, 0xFFFF, 300, 0]
        self.gw.cmd("set 1 X 1014 " + " ".join(map(str, xs)))
        self.gw.cmd("poll 1 X 1014 10")
        self.gw.cmd("set 1 AI 252 " + " ".join(map(str, ais)))
        self.gw.cmd("poll 1 AI 252 4")
        c = pymodbus(self.gw.port)
        self.addCleanup(c.close)
        for read in (c.read_discrete_inputs, c.read_coils):
            rr = read(1014, 10, slave=1)
            self.assertFalse(rr.isError(), rr)
            self.assertEqual(xs, [int(b) for b in rr.bits[:10]])
        for read in (c.read_input_registers, c.read_holding_registers):
            rr = read(252, 4, slave=1)
            self.assertFalse(rr.isError(), rr)
            self.assertEqual(ais, rr.registers)
        run = mbpoll(self.gw.port, "-a", "1", "-t", "1", "-r", "1014", "-c", "10")
        self.assertEqual(0, run.returncode, run.stderr)
        self.assertEqual({1014 + i: v for i, v in enumerate(xs)}, mbpoll_values(run.stdout))
        run = mbpoll(self.gw.port, "-a", "1", "-t", "3", "-r", "252", "-c", "4")
        self.assertEqual(0, run.returncode, run.stderr)
        self.assertEqual({252 + i: v for i, v in enumerate(ais)}, mbpoll_values(run.stdout))
        self.assertEqual([], self.gw.queued())


class Units(GatewayCase):
    options = ("--unit", "0=1", "--unit", "255=2")

    def test_unit_ids_map_to_stations(self):
        self.gw.cmd("serve 1 2")
        for station, value in ((1, 11), (2, 22)):
            self.gw.cmd("set %d V 0 %d" % (station, value))
            self.gw.cmd("poll %d V 0 1" % station)
        c = pymodbus(self.gw.port)
        self.addCleanup(c.close)
        for unit, value in ((0, 11), (1, 11), (255, 22), (2, 22)):
            rr = c.read_holding_registers(0x0200, 1, slave=unit)
            self.assertFalse(rr.isError(), (unit, rr))
            self.assertEqual([value], rr.registers, unit)
        self.assertEqual(0x0A, c.read_holding_registers(0x0200, 1, slave=3).exception_code)
        # A write through unit 255 lands at station 2; the reply keeps the unit.
        s = connect(self.gw.port)
        self.addCleanup(s.close)
        s.sendall(mbap(5, 255, struct.pack(">BHH", 0x06, 0x0201, 99)))
        q = self.queued_like(write=True, station=2, address=1)
        self.gw.cmd("finish %d done" % q["id"])
        self.assertEqual((5, 255, struct.pack(">BHH", 0x06, 0x0201, 99)), recv_reply(s))


class Once(GatewayCase):
    options = ("--max-waiting", 2, "--per-client", 3)

    def test_a_range_outside_the_polled_blocks_is_read_once(self):
        self.gw.cmd("set 1 V 100 11 22 33")
        s = connect(self.gw.port)
        self.addCleanup(s.close)
        s.sendall(mbap(7, 1, read_pdu(0x03, 0x0264, 3)))
        q = self.queued_like(write=False, area="V", address=100, count=3)
        self.assertTrue(nothing_yet(s), "answered before the line read it")
        self.gw.cmd("finish %d done" % q["id"])
        transaction, unit, pdu = recv_reply(s)
        self.assertEqual((7, [11, 22, 33]), (transaction, registers(pdu)))

        s.sendall(mbap(8, 1, read_pdu(0x01, 0x7010, 5)))
        q = self.queued_like(area="S", address=16, count=5)
        self.gw.cmd("finish %d gaveup" % q["id"])
        self.assertEqual((8, 1, bytes([0x81, 0x0B])), recv_reply(s))

        # pymodbus waits as long as the line does.
        c = pymodbus(self.gw.port)
        self.addCleanup(c.close)
        self.gw.cmd("set 1 M 0 1 1 0 1")
        t, result = in_thread(lambda: c.read_coils(0x0C00, 4, slave=1))
        q = self.queued_like(area="M", address=0, count=4)
        self.assertTrue(t.is_alive())
        self.gw.cmd("finish %d done" % q["id"])
        t.join(BOUND_S)
        self.assertEqual([1, 1, 0, 1], [int(b) for b in result["value"].bits[:4]])

    def test_the_bound_on_waiting_reads_is_0x06_but_never_for_a_first_request(self):
        a, b, c = connect(self.gw.port), connect(self.gw.port), connect(self.gw.port)
        for s in (a, b, c):
            self.addCleanup(s.close)
        # a's own place, then both shared places (2).
        a.sendall(b"".join(mbap(1 + i, 1, read_pdu(0x03, 0x0300 + i, 1)) for i in range(3)))
        self.assertTrue(wait_until(lambda: len(self.gw.queued()) == 3))
        # Its own bound (3) is reached.
        a.sendall(mbap(4, 1, read_pdu(0x03, 0x0303, 1)))
        self.assertEqual((4, 1, bytes([0x83, 0x06])), recv_reply(a))
        # The shared bound is full, yet b's first request has a place of its own.
        b.sendall(mbap(5, 1, read_pdu(0x03, 0x0304, 1)))
        self.queued_like(address=0x104)
        b.sendall(mbap(6, 1, read_pdu(0x03, 0x0305, 1)))
        self.assertEqual((6, 1, bytes([0x83, 0x06])), recv_reply(b))
        c.sendall(mbap(7, 1, read_pdu(0x03, 0x0306, 1)))
        self.queued_like(address=0x106)
        self.assertEqual(5, self.gw.json("stats")["waiting"])
        # b's place is free again once its request is answered.
        self.gw.cmd("finish %d done" % self.queued_like(address=0x104)["id"])
        self.assertEqual(5, recv_reply(b)[0])
        b.sendall(mbap(8, 1, read_pdu(0x03, 0x0307, 1)))
        self.queued_like(address=0x107)
        # A full queue in the driver is 0x06 too.
        for q in self.gw.queued():
            self.gw.cmd("finish %d done" % q["id"])
        self.assertEqual([1, 2, 3], sorted(recv_reply(a)[0] for _ in range(3)))
        self.assertEqual((8, 7), (recv_reply(b)[0], recv_reply(c)[0]))
        self.gw.cmd("full 1")
        b.sendall(mbap(9, 1, read_pdu(0x03, 0x0306, 1)))
        self.assertEqual((9, 1, bytes([0x83, 0x06])), recv_reply(b))


class Writes(GatewayCase):
    def setUp(self):
        super().setUp()
        self.c = pymodbus(self.gw.port)
        self.addCleanup(self.c.close)

    def write_and_confirm(self, call, queued, done=True):
        t, result = in_thread(call)
        q = self.queued_like(write=True, **queued)
        self.assertTrue(t.is_alive(), "answered before the controller confirmed")
        self.gw.cmd("finish %d %s" % (q["id"], "done" if done else "gaveup"))
        t.join(BOUND_S)
        self.assertFalse(t.is_alive())
        return result["value"]

    def test_writes_are_answered_when_confirmed(self):
        rr = self.write_and_confirm(lambda: self.c.write_register(0x0205, 1234, slave=1),
                                    dict(area="V", address=5, values=[1234]))
        self.assertFalse(rr.isError(), rr)
        self.assertEqual((0x0205, 1234), (rr.address, rr.value))
        self.assertEqual("values 1234", self.gw.cmd("get 1 V 5 1"))

        rr = self.write_and_confirm(lambda: self.c.write_registers(0x4001, [7, 65535], slave=1),
                                    dict(area="CCV", address=1, values=[7, 65535]))
        self.assertFalse(rr.isError(), rr)
        self.assertEqual((0x4001, 2), (rr.address, rr.count))

        rr = self.write_and_confirm(lambda: self.c.write_coil(0x0603, True, slave=1),
                                    dict(area="Y", address=3, values=[1]))
        self.assertFalse(rr.isError(), rr)
        self.assertEqual("values 1", self.gw.cmd("get 1 Y 3 1"))

        bits = [True, False, True, True, False, False, False, False, True, True]
        rr = self.write_and_confirm(lambda: self.c.write_coils(0x7010, bits, slave=1),
                                    dict(area="S", address=16, count=10))
        self.assertFalse(rr.isError(), rr)
        self.assertEqual("values " + " ".join(str(int(b)) for b in bits), self.gw.cmd("get 1 S 16 10"))

    def test_a_range_with_a_write_waiting_is_0x0B(self):
        self.gw.cmd("set 1 V 0 " + " ".join(str(i) for i in range(10)))
        self.gw.cmd("poll 1 V 0 10")
        other = pymodbus(self.gw.port)
        self.addCleanup(other.close)
        t, result = in_thread(lambda: self.c.write_registers(0x0205, [500, 600], slave=1))
        q = self.queued_like(write=True, area="V", address=5)
        for address, count in ((0x0200, 10), (0x0206, 1), (0x0204, 2)):
            self.assertEqual(0x0B, other.read_holding_registers(address, count, slave=1).exception_code)
        self.assertEqual([0, 1, 2, 3, 4], other.read_holding_registers(0x0200, 5, slave=1).registers)
        self.assertEqual([7, 8, 9], other.read_holding_registers(0x0207, 3, slave=1).registers)
        self.gw.cmd("finish %d done" % q["id"])
        t.join(BOUND_S)
        self.assertFalse(result["value"].isError())
        self.assertEqual([4, 500, 600, 7], other.read_holding_registers(0x0204, 4, slave=1).registers)

    def test_a_write_given_up_is_0x0B(self):
        rr = self.write_and_confirm(lambda: self.c.write_register(0x0100, 5, slave=1),
                                    dict(area="AQ", address=0), done=False)
        self.assertEqual(0x0B, rr.exception_code)
        self.assertEqual("values 0", self.gw.cmd("get 1 AQ 0 1"))

    def test_a_read_only_area_is_refused_before_anything_is_queued(self):
        self.assertEqual(0x02, self.c.write_coil(0x0005, True, slave=1).exception_code)           # X
        self.assertEqual(0x02, self.c.write_coils(0x0000, [True] * 3, slave=1).exception_code)    # X
        self.assertEqual(0x02, self.c.write_register(0x0005, 1, slave=1).exception_code)          # AI
        self.assertEqual(0x02, self.c.write_registers(0x00FF, [1, 2], slave=1).exception_code)    # AI
        self.assertEqual([], self.gw.queued())

    def test_mbpoll_writes(self):
        run = subprocess.Popen([MBPOLL, "-m", "tcp", "-p", str(self.gw.port), "-0", "-1", "-o", "10",
                                "-a", "1", "-t", "4", "-r", str(0x0210), "127.0.0.1", "4321", "17"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        q = self.queued_like(write=True, area="V", address=0x10, values=[4321, 17])
        self.assertIsNone(run.poll())
        self.gw.cmd("finish %d done" % q["id"])
        out, err = run.communicate(timeout=60)
        self.assertEqual(0, run.returncode, out + err)
        self.assertEqual("values 4321 17", self.gw.cmd("get 1 V 16 2"))


class Framing(GatewayCase):
    def setUp(self):
        super().setUp()
        self.gw.cmd("set 1 V 0 " + " ".join(str(1000 + i) for i in range(125)))
        self.gw.cmd("poll 1 V 0 125")

    def test_requests_split_at_every_byte_and_several_in_one_segment(self):
        s = connect(self.gw.port)
        self.addCleanup(s.close)
        frames = [mbap(100 + i, 1, read_pdu(0x03, 0x0200 + i, 3)) for i in range(3)]
        frames.append(mbap(103, 1, bytes([0x2B, 0x0E, 0x01, 0x00])))
        for byte in b"".join(frames):
            s.send(bytes([byte]))
        for i in range(3):
            transaction, unit, pdu = recv_reply(s)
            self.assertEqual((100 + i, [1000 + i, 1001 + i, 1002 + i]), (transaction, registers(pdu)))
        self.assertEqual((103, 1, bytes([0xAB, 0x01])), recv_reply(s))
        s.sendall(b"".join(mbap(i, 1, read_pdu(0x03, 0x0200 + i, 1)) for i in range(40)))
        for i in range(40):
            transaction, unit, pdu = recv_reply(s)
            self.assertEqual((i, [1000 + i]), (transaction, registers(pdu)))

    def test_a_frame_that_breaks_mbap_closes_its_client_with_one_log_line(self):
        good = connect(self.gw.port)
        self.addCleanup(good.close)
        cases = [
            ("protocol", mbap(1, 1, read_pdu(0x03, 0x0200, 1), protocol=1)),
            ("length 300", mbap(1, 1, read_pdu(0x03, 0x0200, 1), length=300)),
            ("length 1", mbap(1, 1, b"\x03", length=1)),
        ]
        for n, (what, frame) in enumerate(cases, 1):
            s = connect(self.gw.port)
            # Whole frames before the broken one, in the same segment, are answered first.
            s.sendall(mbap(40, 1, read_pdu(0x03, 0x0200, 1)) + mbap(41, 1, bytes([0x07])) + frame)
            self.assertEqual([1000], registers(recv_reply_pdu(s, 40)), what)
            self.assertEqual((41, 1, bytes([0x87, 0x01])), recv_reply(s), what)
            self.assertTrue(closed_by_server(s), what)
            s.close()
            self.assertTrue(wait_until(lambda: len(self.gw.json("logs")) == n), what)
            self.assertIn(what.split()[0], self.gw.json("logs")[-1].lower())
        self.assertEqual(len(cases), self.gw.json("stats")["malformed"])
        good.sendall(mbap(5, 1, read_pdu(0x03, 0x0200, 1)))
        self.assertEqual([1000], registers(recv_reply_pdu(good, 5)))

    def test_a_client_that_does_not_read_stalls_nobody(self):
        hog = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(hog.close)
        # A small window, so that few replies fit on the way to it.
        hog.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        hog.settimeout(BOUND_S)
        hog.connect(("127.0.0.1", self.gw.port))
        request = mbap(1, 1, read_pdu(0x03, 0x0200, 125))
        chunk = request * 1000
        sent = 0

        def held():
            nonlocal sent
            hog.setblocking(False)
            try:
                # As much as the kernel takes, whole requests end to end.
                sent += hog.send(chunk[sent % len(chunk):])
            except BlockingIOError:
                pass
            hog.settimeout(BOUND_S)
            return any(c["held"] for c in self.gw.json("stats")["clients"])
        # The hog's replies fill its output bound and it is read no more.
        self.assertTrue(wait_until(held))
        other = connect(self.gw.port)
        self.addCleanup(other.close)
        for i in range(20):
            other.sendall(mbap(i, 1, read_pdu(0x03, 0x0200, 2)))
            self.assertEqual([1000, 1001], registers(recv_reply_pdu(other, i)))
        # Once the hog reads, every whole request it sent is answered.
        for _ in range(sent // len(request)):
            self.assertEqual(list(range(1000, 1125)), registers(recv_reply_pdu(hog, 1)))

def recv_reply_pdu(s, transaction):
    t, unit, pdu = recv_reply(s)
    assert t == transaction, (t, transaction)
    return pdu


class Limits(GatewayCase):
    options = ("--max-clients", 2, "--max-waiting", 4, "--per-client", 8)

    def served(self, s, transaction):
        s.sendall(mbap(transaction, 1, read_pdu(0x03, 0x0200, 1)))
        return recv_reply(s) == (transaction, 1, bytes([0x03, 0x02, 0x00, 0x2A]))

    def setUp(self):
        super().setUp()
        self.gw.cmd("set 1 V 0 42")
        self.gw.cmd("poll 1 V 0 1")

    def test_a_new_client_closes_the_one_silent_longest_by_requests(self):
        a, b = connect(self.gw.port), connect(self.gw.port)
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        self.assertTrue(self.served(a, 1) and self.served(b, 2))
        # a sends a byte more recently than b's request, but no request.
        a.sendall(b"\0")
        self.assertTrue(wait_until(lambda: any(c["bytesIn"] == 13 for c in self.gw.json("stats")["clients"])))
        c = connect(self.gw.port)
        self.addCleanup(c.close)
        self.assertTrue(self.served(c, 3))
        self.assertTrue(closed_by_server(a))
        self.assertTrue(self.served(b, 4))
        self.assertEqual(1, self.gw.json("stats")["refused"])
        self.assertTrue(any("silent longest" in line for line in self.gw.json("logs")))

    def test_silent_and_flooding_clients_leave_a_new_one_served_at_its_first_try(self):
        # The shipped bounds, and floods that fill the shared one.
        gw = Gateway("--max-clients", 32, "--max-waiting", 32, "--per-client", 9)
        self.addCleanup(gw.close)
        gw.cmd("set 1 V 0 42")
        gw.cmd("poll 1 V 0 1")
        silent = [connect(gw.port) for _ in range(33)]
        for s in silent:
            self.addCleanup(s.close)
        floods = [connect(gw.port) for _ in range(4)]
        for f in floods:
            self.addCleanup(f.close)
            f.sendall(b"".join(mbap(i, 1, read_pdu(0x03, 0x0300 + i, 1)) for i in range(9)))
        self.assertTrue(wait_until(lambda: len(gw.queued()) == 4 + 32))
        f = connect(gw.port)
        self.addCleanup(f.close)
        f.sendall(mbap(1, 1, read_pdu(0x03, 0x0300, 1)) + mbap(2, 1, read_pdu(0x03, 0x0301, 1)))
        self.assertEqual((2, 1, bytes([0x83, 0x06])), recv_reply(f))
        # Every write and one-shot read of the newcomer is taken, each in turn.
        new = connect(gw.port)
        self.addCleanup(new.close)
        for i in range(20):
            new.sendall(mbap(100 + i, 1, struct.pack(">BHH", 0x06, 0x0210, i)))
            self.assertTrue(wait_until(lambda: any(q["write"] for q in gw.queued())), i)
            q = next(q for q in gw.queued() if q["write"])
            gw.cmd("finish %d done" % q["id"])
            self.assertEqual((100 + i, 1, struct.pack(">BHH", 0x06, 0x0210, i)), recv_reply(new))
            new.sendall(mbap(200 + i, 1, read_pdu(0x03, 0x0400, 1)))
            self.assertTrue(wait_until(lambda: any(q["address"] == 0x200 for q in gw.queued())), i)
            q = next(q for q in gw.queued() if q["address"] == 0x200)
            gw.cmd("finish %d done" % q["id"])
            self.assertEqual(200 + i, recv_reply(new)[0])
        # And a mirror read at once.
        self.assertTrue(self.served(new, 300))


class Idle(GatewayCase):
    # Long enough that a client is never idle between its connect and its
    # first request, however loaded the machine.
    options = ("--idle-ms", 2000)

    def test_an_idle_client_is_closed_but_not_one_that_waits(self):
        waiting = connect(self.gw.port)
        self.addCleanup(waiting.close)
        waiting.sendall(mbap(1, 1, read_pdu(0x03, 0x0300, 1)))
        q = self.queued_like(address=0x100)
        # Connected after the waiting client's last word: once it is closed
        # for idleness, the waiting one has been quiet for longer still.
        idle = connect(self.gw.port)
        self.assertTrue(closed_by_server(idle))
        idle.close()
        self.assertEqual(1, self.gw.json("stats")["idleClosed"])
        self.gw.cmd("finish %d done" % q["id"])
        self.assertEqual((1, 1, bytes([0x03, 0x02, 0, 0])), recv_reply(waiting))
        self.assertTrue(any("idle" in line for line in self.gw.json("logs")))

    def test_bytes_without_a_request_keep_no_client(self):
        s = connect(self.gw.port)
        self.addCleanup(s.close)
        # The head of a 260-byte frame, then its bytes one by one, too slow
        # to finish it before the idle bound (2 s).
        s.sendall(mbap(1, 1, bytes([0x2B]), length=254))
        s.setblocking(False)
        sent = [time.monotonic()]

        def closed():
            try:
                if time.monotonic() - sent[0] >= 0.05:
                    s.send(b"\0")
                    sent[0] = time.monotonic()
                return s.recv(1) == b""
            except BlockingIOError:
                return False
            except (BrokenPipeError, ConnectionResetError):
                return True
        self.assertTrue(wait_until(closed))
        self.assertEqual(1, self.gw.json("stats")["idleClosed"])


class Deadline(GatewayCase):
    options = ("--answer-ms", 300)

    def test_a_write_not_on_the_line_is_withdrawn_and_one_on_it_judged(self):
        on, off = connect(self.gw.port), connect(self.gw.port)
        self.addCleanup(on.close)
        self.addCleanup(off.close)
        on.sendall(mbap(1, 1, struct.pack(">BHH", 0x06, 0x0205, 7)))
        q = self.queued_like(write=True, address=5)
        self.gw.cmd("online %d" % q["id"])
        off.sendall(mbap(2, 1, struct.pack(">BHH", 0x06, 0x0206, 8)))
        self.queued_like(write=True, address=6)
        # Past its deadline the held write is taken back and answered 0x0B ...
        self.assertEqual((2, 1, bytes([0x86, 0x0B])), recv_reply(off))
        self.assertEqual("1", self.gw.cmd("withdrawn"))
        self.assertEqual([q["id"]], [x["id"] for x in self.gw.queued()])
        # ... the one on the line, whose deadline passed first, waits to be judged.
        self.assertTrue(nothing_yet(on))
        self.gw.cmd("finish %d done" % q["id"])
        self.assertEqual((1, 1, struct.pack(">BHH", 0x06, 0x0205, 7)), recv_reply(on))
        # Only the judged write landed.
        self.assertEqual("values 0 7 0", self.gw.cmd("get 1 V 4 3"))
        # A one-shot read past its deadline is 0x0B too.
        off.sendall(mbap(3, 1, read_pdu(0x03, 0x0300, 1)))
        self.queued_like(write=False, address=0x100)
        self.assertEqual((3, 1, bytes([0x83, 0x0B])), recv_reply(off))
        self.assertEqual(2, self.gw.json("stats")["overdue"])

    def test_a_station_whose_link_is_down_is_answered_at_once(self):
        self.gw.cmd("linkdown 1")
        c = pymodbus(self.gw.port)
        self.addCleanup(c.close)
        self.assertEqual(0x0B, c.write_register(0x0200, 5, slave=1).exception_code)
        self.assertEqual(0x0B, c.read_holding_registers(0x0300, 1, slave=1).exception_code)
        self.assertEqual(0x0B, c.write_coils(0x0C00, [1, 0, 1], slave=1).exception_code)
        self.assertEqual([], self.gw.queued())
        self.assertEqual(0, self.gw.json("stats")["overdue"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
