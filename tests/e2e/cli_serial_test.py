"""The serial line offered to real clients: a terminal program on the pseudo-terminal (pyserial,
as picocom or screen would open it) and a socket client on the loopback tcp server."""
import re
import socket
import time
import unittest

import serial  # Debian's python3-serial

from cli_support import Background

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


if __name__ == "__main__":
    unittest.main()
