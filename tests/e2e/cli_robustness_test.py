"""`boardsim run` against what breaks tools: malformed images, bad command lines, outputs that
cannot be written, signals in the middle of a run, gdb and serial clients that misbehave, and
settings at the edges of their ranges. Every client is on loopback, every wait is bounded."""
import os
import re
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from cli_support import BOARDSIM, SAFETY_SECONDS, Background, run


def elf_file(segments, phnum=None, phoff=52, tail=b""):
    """A 32-bit little-endian ARM executable with program headers `segments`, each
    (type, offset, vaddr, paddr, filesz, memsz), followed by `tail`."""
    count = len(segments) if phnum is None else phnum
    header = b"\x7fELF" + bytes([1, 1, 1, 0]) + bytes(8)
    header += struct.pack("<HHIIIIIHHHHHH", 2, 40, 1, 0x08000009, phoff if count else 0, 0,
                          0x5000000, 52, 32, count, 40, 0, 0)
    table = b"".join(struct.pack("<IIIIIIII", t, off, va, pa, fs, ms, 5, 4)
                     for t, off, va, pa, fs, ms in segments)
    return header + table + tail


CODE = struct.pack("<II", 0x20002000, 0x08000009) + bytes(56)  # vectors, then zeros
PT_LOAD = 1


class BadImages(unittest.TestCase):
    def test_each_bad_image_is_refused_with_one_line_and_exit_code_3(self):
        at = 52 + 32  # where the data starts after one program header
        cases = [
            ("huge-memsz", elf_file([(PT_LOAD, at, 0x20000000, 0x20000000, 0, 0xFFFFFFFF)]),
             "runs past the end of the 32-bit address space"),
            ("memsz-beyond-sram", elf_file([(PT_LOAD, at, 0x20000000, 0x20000000, 0, 0x100000)]),
             "does not fit in SRAM (8192 bytes)"),
            ("huge-memsz-in-flash", elf_file([(PT_LOAD, at, 0x08000000, 0x08000000, 8, 0xFFFFFFFF)],
                                             tail=CODE),
             "runs past the end of the 32-bit address space"),
            ("no-program-headers", elf_file([]), "no program headers"),
            ("headers-past-the-end", elf_file([(PT_LOAD, at, 0, 0x08000000, 64, 64)], phoff=1 << 20),
             "no program headers"),
            ("filesz-above-memsz", elf_file([(PT_LOAD, at, 0x08000000, 0x08000000, 64, 8)], tail=CODE),
             "more bytes in the file (64) than in memory"),
            ("overlapping", elf_file([(PT_LOAD, at + 32, 0x08000000, 0x08000000, 32, 32),
                                      (PT_LOAD, at + 32, 0x08000010, 0x08000010, 32, 32)], tail=CODE),
             "overlaps segment 0"),
            ("alias-overlaps-flash", elf_file([(PT_LOAD, at + 32, 0x08000000, 0x08000000, 32, 32),
                                               (PT_LOAD, at + 32, 0x00000010, 0x00000010, 16, 16)],
                                              tail=CODE),
             "overlaps segment 0"),
            ("beyond-the-file", elf_file([(PT_LOAD, at, 0x08000000, 0x08000000, 4096, 4096)], tail=CODE),
             "beyond the end of the file"),
            ("outside-the-memories", elf_file([(PT_LOAD, at, 0x30000000, 0x30000000, 64, 64)], tail=CODE),
             "outside flash and SRAM"),
            ("nothing-loadable", elf_file([(PT_LOAD, at, 0x20000000, 0x08000000, 0, 64)]),
             "no loadable segments"),
            ("not-elf", b"just some text\n", "not an ELF file"),
        ]
        with tempfile.TemporaryDirectory() as d:
            for name, data, message in cases:
                with self.subTest(name=name):
                    path = os.path.join(d, name + ".elf")
                    with open(path, "wb") as f:
                        f.write(data)
                    r = run(path, "--bench", "quadrive", "--fast", "--for", "0.01")
                    self.assertEqual(r.returncode, 3, r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertEqual(r.stderr.count(path), 1, r.stderr)  # the path said once


class BadCommandLines(unittest.TestCase):
    def test_each_mistake_exits_with_its_code_and_says_why(self):
        with tempfile.TemporaryDirectory() as d:
            cases = [
                (("--status", "0"), 2, "--status expects a positive interval"),
                (("--status", "1e-12"), 2, "at least 0.001"),
                (("--for", "0x10"), 2, "--for expects a positive number"),
                (("--send", r"@0x1 GETSPD\n"), 2, "bad time '0x1'"),
                (("--send-file", d), 3, "it is a directory"),
                (("--send-file", "/nonexistent/script"), 3, "cannot read /nonexistent/script"),
                (("--set", "motor.inertia=1e300"), 2, "motor.inertia: 1e300 is outside [1e-09, 1]"),
                (("--set", "motor.ke=1e300"), 2, "motor.ke: 1e300 is outside"),
                (("--set", "motor.kt=0"), 2, "motor.kt: 0 is outside"),
                (("--set", "motor.load_inertia=1e300"), 2, "motor.load_inertia: 1e300 is outside"),
                (("--serial", "unix:"), 2, "bad socket path"),
            ]
            for args, code, message in cases:
                with self.subTest(args=args):
                    r = run("quadrive", "--fast", *args)
                    self.assertEqual(r.returncode, code, r.stderr)
                    self.assertIn(message, r.stderr)


class SettingsAtTheEdges(unittest.TestCase):
    def test_a_motor_at_each_edge_of_its_ranges_runs_to_its_end(self):
        edges = ["motor.inertia=1", "motor.inertia=1e-9", "motor.ke=10", "motor.ke=1e-3",
                 "motor.kt=10", "motor.kt=1e-3", "motor.load_inertia=10", "motor.gear=0.1",
                 "motor.gear=1000", "motor.resistance=0.01", "motor.load=100", "motor.supply=100"]
        for setting in edges:
            with self.subTest(setting=setting):
                r = run("quadrive", "--fast", "--for", "1.5", "--set", setting,
                        "--send", r"@0.5 STARTM\n", "--send", r"@1.2 GETSPD\n")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("ended at 1.500000 s simulated (time reached)", r.stderr)
                self.assertRegex(r.stdout, r"Motor Speed: -?\d+ \r\n")

    def test_the_fastest_square_wave_runs_to_its_end(self):
        r = run("wavelab", "--fast", "--for", "0.05", "--set", "source.freq=20e6", "--quiet")
        self.assertEqual(r.returncode, 0, r.stderr)


class Outputs(unittest.TestCase):
    def test_an_output_that_cannot_be_written_ends_the_run_with_exit_code_3(self):
        cases = [
            (("--vcd", "/dev/full"), None, "cannot write /dev/full: No space left on device"),
            (("--status", "0.1", "--status-file", "/dev/full"), None,
             "cannot write /dev/full: No space left on device"),
            ((), "/dev/full", "cannot write standard output: No space left on device"),
        ]
        for args, stdout, message in cases:
            with self.subTest(args=args, stdout=stdout):
                out = open(stdout, "w") if stdout else subprocess.DEVNULL
                try:
                    r = subprocess.run([BOARDSIM, "run", "ohmtrack", "--fast", "--for", "0.5", *args],
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                                       timeout=SAFETY_SECONDS)
                finally:
                    if stdout:
                        out.close()
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertIn(message, r.stderr.decode())

    def test_closed_standard_output_is_a_failure_and_not_taken_by_the_trace(self):
        with tempfile.TemporaryDirectory() as d:
            vcd = os.path.join(d, "run.vcd")
            r = subprocess.run(["/bin/sh", "-c", '"$0" run ohmtrack --fast --for 0.5 --vcd "$1" >&-',
                                BOARDSIM, vcd], stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=SAFETY_SECONDS)
            self.assertEqual(r.returncode, 3, r.stderr)
            self.assertIn(b"cannot write standard output: Bad file descriptor", r.stderr)
            with open(vcd, "rb") as f:
                self.assertNotIn(b"Resistor value", f.read())

    def test_a_trace_cut_by_a_full_disk_is_reported(self):
        if os.geteuid() != 0 or subprocess.run(["which", "mount"], capture_output=True).returncode:
            self.skipTest("mounting a small tmpfs needs root")
        with tempfile.TemporaryDirectory() as d:
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", d],
                              capture_output=True).returncode != 0:
                self.skipTest("cannot mount a tmpfs here")
            try:
                vcd = os.path.join(d, "run.vcd")
                r = run("quadrive", "--fast", "--for", "2", "--vcd", vcd, "--send", r"@0.2 STARTM\n")
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertIn("cannot write %s: No space left on device" % vcd, r.stderr)
            finally:
                subprocess.run(["umount", d], check=True)


def gdb_packet(payload):
    return b"$%s#%02x" % (payload, sum(payload) & 0xFF)


class MisbehavingClients(unittest.TestCase):
    def test_a_gdb_that_does_not_read_is_disconnected_and_sigterm_still_ends_the_run(self):
        with Background("quadrive", "--fast", "--for", "600", "--gdb", "127.0.0.1:0",
                        "--serial", "tcp:127.0.0.1:0") as run_:
            port = int(run_.wait_for_stderr(r"waiting for gdb on 127\.0\.0\.1:(\d+)").group(1))
            with socket.create_connection(("127.0.0.1", port), timeout=SAFETY_SECONDS) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.sendall(gdb_packet(b"QStartNoAckMode"))
                request = gdb_packet(b"m8000000,800")  # 4 KB of reply each, never read
                deadline = time.monotonic() + SAFETY_SECONDS
                s.setblocking(False)
                while "gdb does not read its replies" not in run_.stderr():
                    self.assertLess(time.monotonic(), deadline, run_.stderr())
                    try:
                        s.send(request * 16)
                    except BlockingIOError:
                        time.sleep(0.01)
                    except (BrokenPipeError, ConnectionResetError):
                        time.sleep(0.01)
            run_.wait_for_stderr(r"gdb does not read its replies \(\d+ bytes waiting\); disconnected")
            # Detached, the target runs on; the serial line still answers, then SIGTERM ends it.
            sport = int(run_.wait_for_stderr(r"serial line on tcp 127\.0\.0\.1:(\d+)").group(1))
            with socket.create_connection(("127.0.0.1", sport), timeout=SAFETY_SECONDS) as c:
                run_.wait_for_stderr("serial client connected")
                c.sendall(b"STARTM\nGETSPD\n")
                self.assertIn(b"Motor Speed", read_until(c, b"\r\n"))
            run_.process.send_signal(signal.SIGTERM)
            self.assertEqual(run_.wait(), 0, run_.stderr())
            self.assertIn("(interrupted)", run_.stderr())

    def test_a_flood_is_bounded_and_what_overflows_is_dropped_with_a_warning(self):
        # In real time: 2 MB is 36 minutes of line time, so had the flood been queued the later
        # client's reply would come long after the wait's bound.
        with Background("quadrive", "--serial", "tcp:127.0.0.1:0") as run_:
            port = int(run_.wait_for_stderr(r"serial line on tcp 127\.0\.0\.1:(\d+)").group(1))
            with socket.create_connection(("127.0.0.1", port), timeout=SAFETY_SECONDS) as s:
                run_.wait_for_stderr("serial client connected")
                s.setblocking(False)
                sent = 0
                deadline = time.monotonic() + 10
                while sent < 2_000_000 and time.monotonic() < deadline:
                    try:
                        sent += s.send(b"X" * 65536)
                    except BlockingIOError:
                        time.sleep(0.01)
                with open("/proc/%d/status" % run_.process.pid) as f:
                    rss_kb = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
                self.assertLess(rss_kb, 60_000)
            run_.wait_for_stderr(r"serial line: input arrives faster than the line carries it: "
                                 r"\d+ bytes dropped")
            run_.wait_for_stderr("serial client disconnected")
            # A new client is not queued behind the flood.
            with socket.create_connection(("127.0.0.1", port), timeout=SAFETY_SECONDS) as c:
                run_.wait_for_stderr(r"serial client connected[\s\S]*serial client connected")
                c.sendall(b"\nSTARTM\nGETSPD\n")
                self.assertIn(b"Motor Speed", read_until(c, b"Motor Speed"))
            self.assertEqual(run_.stop(), 0)

    def test_a_second_serial_client_is_refused_in_one_line_and_the_next_is_served(self):
        with Background("quadrive", "--fast", "--for", "3000", "--serial", "tcp:127.0.0.1:0") as run_:
            port = int(run_.wait_for_stderr(r"serial line on tcp 127\.0\.0\.1:(\d+)").group(1))
            with socket.create_connection(("127.0.0.1", port), timeout=SAFETY_SECONDS) as first:
                run_.wait_for_stderr("serial client connected")
                for _ in range(20):  # a burst of connections, each told at once
                    with socket.create_connection(("127.0.0.1", port), timeout=SAFETY_SECONDS) as other:
                        self.assertEqual(read_until(other, b"", eof=True),
                                         b"boardsim: the serial line is in use by another client; "
                                         b"try again when it leaves\r\n")
                first.sendall(b"STARTM\nGETSPD\n")
                self.assertIn(b"Motor Speed", read_until(first, b"\r\n"))
            for _ in range(20):  # connect cycles, each served in turn
                with socket.create_connection(("127.0.0.1", port), timeout=SAFETY_SECONDS) as c:
                    c.sendall(b"GETSPD\n")
                    self.assertIn(b"Motor Speed", read_until(c, b"\r\n"))
            self.assertEqual(run_.stop(), 0)

    def test_unix_sockets_are_owner_only(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "serial.sock")
            with Background("quadrive", "--fast", "--for", "3000", "--serial", "unix:" + path) as run_:
                run_.wait_for_stderr(r"serial line on unix:")
                self.assertEqual(os.stat(path).st_mode & 0o077, 0)
                with socket.socket(socket.AF_UNIX) as c:
                    c.settimeout(SAFETY_SECONDS)
                    c.connect(path)
                    run_.wait_for_stderr("serial client connected")
                    c.sendall(b"STARTM\nGETSPD\n")
                    self.assertIn(b"Motor Speed", read_until(c, b"\r\n"))
                self.assertEqual(run_.stop(), 0)
            self.assertFalse(os.path.exists(path))  # removed at the end


class Signals(unittest.TestCase):
    def test_sigterm_ends_a_busy_run_with_its_outputs_closed(self):
        with tempfile.TemporaryDirectory() as d:
            vcd = os.path.join(d, "run.vcd")
            with Background("quadrive", "--fast", "--for", "3000", "--no-idle-skip", "--vcd", vcd,
                            "--send", r"@0.1 STARTM\n") as run_:
                run_.wait_for_stderr("as fast as possible")
                time.sleep(0.5)
                run_.process.send_signal(signal.SIGTERM)
                self.assertEqual(run_.wait(), 0, run_.stderr())
                self.assertIn("(interrupted)", run_.stderr())
            with open(vcd, "rb") as f:
                trace = f.read()
            self.assertIn(b"$enddefinitions $end", trace)
            self.assertTrue(trace.endswith(b"\n"))  # written out whole, not cut mid-record
            self.assertRegex(trace, rb"\n#[1-9][0-9]*\n")


def read_until(sock, marker, eof=False):
    """Bytes from `sock` until `marker` has arrived (or, with `eof`, until it closes)."""
    sock.setblocking(True)
    sock.settimeout(SAFETY_SECONDS)
    data = b""
    while eof or marker not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


if __name__ == "__main__":
    unittest.main()
