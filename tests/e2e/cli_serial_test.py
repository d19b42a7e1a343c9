"""The serial line offered to real clients: a terminal program on the pseudo-terminal (pyserial,
as picocom or screen would open it, and picocom itself), a socket client on the loopback tcp
server, and this terminal (its line editing)."""
import os
import pty
import re
import select
import shutil
import socket
import subprocess
import time
import tty
import unittest

import serial  # Debian's python3-serial

from cli_support import BOARDSIM, SAFETY_SECONDS, Background

REPLY = re.compile(rb"Motor Speed: -?\d+ \r\n")
# Wall-clock bound on waiting for a reply; the run itself is real time.
REPLY_WAIT_SECONDS = 30


def read_reply(read_some):
    """Reads with `read_some()` until a GETSPD reply has arrived or the bound passes."""
    got = b""
    deadline = time.monotonic() + REPLY_WAIT_SECONDS
    while not REPLY.search(got) and time.monotonic() < deadline:
        got += read_some()
    return got


class SerialClients(unittest.TestCase):
    def test_pyserial_on_the_pty_drives_quadrive_in_real_time(self):
        # Real time, as a user at picocom gets it; --for only bounds the run should the test
        # fail to stop it.
        with Background("quadrive", "--serial", "pty", "--for", "120") as run:
            path = run.wait_for_stderr(r"serial line on (/dev/\S+)").group(1)
            with serial.Serial(path, 9600, timeout=0.2) as port:
                time.sleep(0.5)  # the firmware brings up its serial port first
                port.write(b"STARTM\n")
                time.sleep(1.0)
                port.write(b"GETSPD\n")
                got = read_reply(lambda: port.read(64))
            self.assertRegex(got, REPLY)
            # Nothing but the reply: the firmware does not echo, the pty adds nothing.
            self.assertEqual(REPLY.sub(b"", got), b"")
            self.assertEqual(run.stop(), 0)
            self.assertIn("(interrupted)", run.stderr())

    def test_socket_client_on_the_loopback_server(self):
        with Background("quadrive", "--serial", "tcp:127.0.0.1:0", "--fast", "--for", "600") as run:
            port = int(run.wait_for_stderr(r"serial line on tcp 127\.0\.0\.1:(\d+)").group(1))
            with socket.create_connection(("127.0.0.1", port), timeout=REPLY_WAIT_SECONDS) as s:
                s.settimeout(0.2)

                def read_some():
                    try:
                        return s.recv(64)
                    except socket.timeout:
                        return b""

                time.sleep(0.2)
                s.sendall(b"STARTM\nGETSPD\n")
                got = read_reply(read_some)
            self.assertRegex(got, REPLY)
            self.assertEqual(run.stop(), 0)

    def test_enter_as_cr_mapped_and_echoed_for_a_client_without_either(self):
        # What picocom, screen and minicom send for Enter is CR; --map-cr makes it the LF the
        # firmware ends lines at, --echo shows the client what it typed.
        with Background("wavelab", "--serial", "pty", "--map-cr", "--echo", "--for", "600") as run:
            path = run.wait_for_stderr(r"serial line on (/dev/\S+)").group(1)
            with serial.Serial(path, 9600, timeout=0.2) as port:
                port.write(b"START\r")
                got = b""
                deadline = time.monotonic() + REPLY_WAIT_SECONDS
                while b"Hz \r\n" not in got and time.monotonic() < deadline:
                    got += port.read(64)
            self.assertEqual(got, b"START\r\nPWM running - Duty Cycle = 50%, Frequency =10000 Hz \r\n")
            self.assertEqual(run.stop(), 0)

    def test_tcp_client_sending_cr_lf(self):
        with Background("quadrive", "--serial", "tcp:127.0.0.1:0", "--map-cr", "--for", "600") as run:
            port = int(run.wait_for_stderr(r"serial line on tcp 127\.0\.0\.1:(\d+)").group(1))
            with socket.create_connection(("127.0.0.1", port), timeout=REPLY_WAIT_SECONDS) as s:
                s.settimeout(0.2)

                def read_some():
                    try:
                        return s.recv(64)
                    except socket.timeout:
                        return b""

                # CR LF, then a bare CR, each a line; the next only after the reply, since
                # quadrive answers on the one wire.
                s.sendall(b"GETSPD\r\n")
                got = read_reply(read_some)
                s.sendall(b"GETSPD\r")
                got += read_reply(read_some)
            self.assertEqual(got, b"Motor Speed: 0 \r\n" * 2)
            self.assertEqual(run.stop(), 0)

    @unittest.skipUnless(shutil.which("picocom"), "no picocom")
    def test_picocom_as_documented(self):
        # picocom with the flags the docs give, on its own terminal (a pty this test holds).
        with Background("wavelab", "--serial", "pty", "--for", "600") as run:
            path = run.wait_for_stderr(r"serial line on (/dev/\S+)").group(1)
            master, slave = pty.openpty()
            tty.setraw(slave)
            picocom = subprocess.Popen(["picocom", "-q", "-b", "9600", "--omap", "crlf", "--echo", path],
                                       stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
            os.close(slave)
            try:
                screen = b""

                def read_until(text):
                    nonlocal screen
                    deadline = time.monotonic() + REPLY_WAIT_SECONDS
                    while text not in screen and time.monotonic() < deadline:
                        if select.select([master], [], [], 0.1)[0]:
                            screen += os.read(master, 1024)

                time.sleep(0.5)  # picocom opens the port
                os.write(master, b"FREQ 1000\r")
                read_until(b"Hz\r\n")
                self.assertIn(b"FREQ 1000", screen)  # picocom's own echo
                self.assertIn(b"PWM frequency changed to 1000 Hz\r\n", screen)
                os.write(master, b"\x01\x18")  # Ctrl-A Ctrl-X leaves picocom
                picocom.wait(timeout=SAFETY_SECONDS)
            finally:
                if picocom.poll() is None:
                    picocom.kill()
                    picocom.wait()
                os.close(master)
            self.assertEqual(run.stop(), 0)


class TerminalKeys(unittest.TestCase):
    """The default serial line on a real terminal (a pty standing in for it)."""

    def typed(self, program, keys, *options):
        """Runs `program` in real time for 2 s with its terminal on a pty, types `keys` into it
        and returns what the terminal showed and standard error."""
        master, slave = pty.openpty()
        p = subprocess.Popen([BOARDSIM, "run", program, "--for", "2", *options],
                             stdin=slave, stdout=slave, stderr=subprocess.PIPE)
        os.close(slave)
        screen = b""
        try:
            time.sleep(0.5)
            os.write(master, keys)
            deadline = time.monotonic() + SAFETY_SECONDS
            while time.monotonic() < deadline:
                if select.select([master], [], [], 0.1)[0]:
                    try:
                        screen += os.read(master, 1024)
                    except OSError:  # the run ended and closed its side
                        break
                elif p.poll() is not None:
                    break
            p.wait(timeout=SAFETY_SECONDS)
            err = p.stderr.read().decode()
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stderr.close()
            os.close(master)
        return screen, err

    def test_backspace_edits_the_line_before_it_is_sent(self):
        screen, err = self.typed("quadrive", b"GETX\x7fSPD\r")
        self.assertIn("keys: Backspace edits the line here", err)
        # The X erased on screen (the terminal's echo), then the reply to the edited line (the
        # terminal shows its LF as CR LF).
        self.assertIn(b"GETX\x08 \x08SPD\r\nMotor Speed: 0 \r", screen)

    def test_keys_mode_sends_backspace_as_del(self):
        screen, err = self.typed("quadrive", b"GETX\x7fSPD\r", "--keys")
        self.assertIn("Backspace as DEL (0x7F)", err)
        self.assertNotIn(b"Motor Speed", screen)  # the line held X and DEL: dropped
        screen, err = self.typed("quadrive", b"GETSPD\r", "--keys")
        self.assertIn(b"Motor Speed: 0 \r", screen)


if __name__ == "__main__":
    unittest.main()
