"""gdb-multiarch attached to a run through --gdb: it breaks in the tick handler, reads the
motor record, steps, and detaches; the run then goes on to its end."""
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

from cli_support import FIRMWARE_DIR, SAFETY_SECONDS, Background

GDB = os.environ.get("GDB_MULTIARCH") or "gdb-multiarch"


@unittest.skipUnless(os.path.exists(GDB) or GDB == "gdb-multiarch", "no gdb-multiarch")
class GdbAttach(unittest.TestCase):
    def test_break_in_handler_read_global_and_detach(self):
        elf = os.path.join(FIRMWARE_DIR, "quadrive.elf")
        with Background("quadrive", "--fast", "--for", "2", "--gdb", "127.0.0.1:0",
                        "--send", r"@0.1 STARTM\n") as run:
            port = run.wait_for_stderr(r"waiting for gdb on 127\.0\.0\.1:(\d+)").group(1)
            with tempfile.NamedTemporaryFile("w", suffix=".gdb", delete=False) as f:
                f.write("\n".join([
                    "set pagination off",
                    "set confirm off",
                    "target remote 127.0.0.1:%s" % port,
                    "info registers pc msp xpsr",
                    "break TIM3_IRQHandler",
                    # The 100th tick: the record is initialised. (`continue 100` would not do:
                    # gdb takes the count only when stopped at that breakpoint.)
                    "ignore 1 99",
                    "continue",
                    "bt",
                    "info registers pc",
                    "print myMotor.speedControl",
                    "x/4xw &myMotor",
                    "stepi",
                    "delete",
                    "detach",
                ]) + "\n")
                commands = f.name
            g = subprocess.run([GDB, "-batch", "-nx", "-x", commands, elf], capture_output=True,
                               text=True, timeout=SAFETY_SECONDS, stdin=subprocess.DEVNULL)
            os.unlink(commands)
            out = g.stdout + g.stderr
            self.assertEqual(g.returncode, 0, out)
            self.assertIn("Reset_Handler", out)  # halted at reset when gdb attached
            self.assertRegex(out, r"Breakpoint 1, (0x[0-9a-f]+ in )?TIM3_IRQHandler")
            # The unwinder sees the exception frame back into the interrupted code.
            self.assertIn("<signal handler called>", out)
            # In the handler, and the record read from SRAM: the ramp rate and the start speed
            # it was initialised with, and the clockwise direction STARTM chose.
            self.assertRegex(out, r"pc\s+0x[0-9a-f]+\s+0x[0-9a-f]+ <TIM3_IRQHandler")
            self.assertRegex(out, r"RPMs = 50, setSpeed = 30, direction = 1")
            self.assertRegex(out, r"<myMotor>:\s+(0x[0-9a-f]{8}\s+){3}0x[0-9a-f]{8}")
            self.assertIn("detached", out)
            # Detached, the run goes on to its --for time by itself.
            self.assertEqual(run.wait(), 0, run.stderr())
            self.assertIn("ended at 2.000000 s simulated (time reached)", run.stderr())
            self.assertEqual(run.stdout(), "")  # nothing was asked that replies

def gdb_batch(elf, port, commands):
    """Runs gdb-multiarch on `elf` with `commands` after connecting; returns its output."""
    with tempfile.NamedTemporaryFile("w", suffix=".gdb", delete=False) as f:
        f.write("\n".join(["set pagination off", "set confirm off",
                           "target remote 127.0.0.1:%s" % port] + commands) + "\n")
        script = f.name
    try:
        g = subprocess.run([GDB, "-batch", "-nx", "-x", script, elf], capture_output=True,
                           text=True, timeout=SAFETY_SECONDS, stdin=subprocess.DEVNULL)
    finally:
        os.unlink(script)
    return g.returncode, g.stdout + g.stderr


@unittest.skipUnless(os.path.exists(GDB) or GDB == "gdb-multiarch", "no gdb-multiarch")
class GdbAsOnAProbe(unittest.TestCase):
    """What a debug probe gives: hardware watchpoints, monitor reset, attaching to a running
    board."""

    def test_watchpoint_on_a_record_field_stops_at_its_write(self):
        elf = os.path.join(FIRMWARE_DIR, "wavelab.elf")
        with Background("wavelab", "--fast", "--for", "2", "--gdb", "127.0.0.1:0",
                        "--send", r"@0.2 DUTY 30\n") as run:
            port = run.wait_for_stderr(r"waiting for gdb on 127\.0\.0\.1:(\d+)").group(1)
            code, out = gdb_batch(elf, port, [
                "set remote hardware-watchpoint-limit 2",
                "watch myPwm.pwmDutyCycle",
                "continue",  # pwm_init's default
                "continue",  # the DUTY command
                "print myPwm.pwmDutyCycle",
                "watch myFreq.freq",
                "watch myFreq.pulsewidth",  # a third: more than the chip has
                "delete",
                "detach",
            ])
            self.assertEqual(code, 0, out)
            self.assertRegex(out, r"Hardware watchpoint 1: myPwm.pwmDutyCycle\s+Old value = 0\s+"
                                  r"New value = 50\s+.*in pwm_init")
            self.assertRegex(out, r"Old value = 50\s+New value = 30\s+(0x[0-9a-f]+ in )?pwm_set_duty")
            self.assertIn("$1 = 30", out)
            self.assertIn("Hardware watchpoint 2: myFreq.freq", out)
            # Told the limit, gdb makes the third a software watchpoint instead.
            self.assertRegex(out, r"\nWatchpoint 3: myFreq.pulsewidth")
            self.assertEqual(run.wait(), 0, run.stderr())
            self.assertEqual(run.stdout(), "PWM Duty cycle changed to 30%\r\n")

    def boot_after(self, commands):
        """ohmtrack under gdb: `commands`, then on to the sixth report line of the boot, and
        kill; returns the boot trace hash, gdb's output, boardsim's and the serial output."""
        elf = os.path.join(FIRMWARE_DIR, "ohmtrack.elf")
        with Background("ohmtrack", "--fast", "--gdb", "127.0.0.1:0", "--trace-hash") as run:
            port = run.wait_for_stderr(r"waiting for gdb on 127\.0\.0\.1:(\d+)").group(1)
            # The sixth line: its breakpoint's first five hits are ignored.
            code, out = gdb_batch(elf, port, commands + [
                "break usart1_send", "ignore $bpnum 5", "continue", "kill"])
            self.assertEqual(code, 0, out)
            self.assertEqual(run.wait(), 0, run.stderr())
            return (re.search(r"boot trace hash: ([0-9a-f]{16})", run.stderr()).group(1),
                    out, run.stderr(), run.stdout())

    def test_monitor_reset_halt_then_continue_boots_as_a_fresh_run(self):
        fresh, _, _, _ = self.boot_after([])
        again, out, err, serial = self.boot_after([
            "break usart1_send", "ignore $bpnum 2", "continue", "delete",
            "monitor help",
            "monitor reset halt",
            "maintenance flush register-cache",
            "info registers pc",
        ])
        self.assertIn("hardware-breakpoint-limit 4", out)
        self.assertIn("system reset; halted at the reset vector", out)
        self.assertRegex(out, r"pc\s+0x[0-9a-f]+\s+0x[0-9a-f]+ <Reset_Handler")
        self.assertRegex(err, r"system reset at [0-9.]+ s \(debugger\)")
        self.assertEqual(again, fresh)
        # Two lines of the first boot, five of the second.
        self.assertRegex(serial, r"^(Resistor value: 4699 ohm\r\n){7}$")

    def test_gdb_listen_runs_at_once_and_gdb_attaches_later(self):
        elf = os.path.join(FIRMWARE_DIR, "ohmtrack.elf")
        with Background("ohmtrack", "--for", "600", "--gdb-listen", "127.0.0.1:0") as run:
            port = run.wait_for_stderr(r"gdb may attach on 127\.0\.0\.1:(\d+)").group(1)
            deadline = time.monotonic() + SAFETY_SECONDS
            while "Resistor value" not in run.stdout() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertIn("Resistor value", run.stdout())  # running before gdb came
            code, out = gdb_batch(elf, port, ["info registers pc", "kill"])
            self.assertEqual(code, 0, out)
            self.assertRegex(out, r"pc\s+0x8[0-9a-f]{6}")
            self.assertEqual(run.wait(), 0, run.stderr())
            self.assertIn("(killed by gdb)", run.stderr())


class RemoteProtocol(unittest.TestCase):
    """The packets gdb sends for Ctrl-C and kill, over the socket of a running simulation (gdb's
    batch mode cannot interrupt)."""

    def test_interrupt_a_running_target_then_kill(self):
        with Background("quadrive", "--fast", "--for", "600", "--gdb", "127.0.0.1:0") as run:
            port = int(run.wait_for_stderr(r"waiting for gdb on 127\.0\.0\.1:(\d+)").group(1))
            with socket.create_connection(("127.0.0.1", port), timeout=SAFETY_SECONDS) as s:
                def packet(payload):
                    s.sendall(b"$%s#%02x" % (payload, sum(payload) & 0xFF))

                def reply():
                    data = b""
                    while not re.search(rb"\$([^#]*)#[0-9a-f]{2}", data):
                        chunk = s.recv(4096)
                        self.assertTrue(chunk, "connection closed")
                        data += chunk
                    return re.search(rb"\$([^#]*)#", data).group(1)

                packet(b"QStartNoAckMode")
                self.assertEqual(reply(), b"OK")
                packet(b"?")
                self.assertEqual(reply(), b"T05thread:1;")
                packet(b"vCont;c")
                time.sleep(0.3)  # running: the simulation advances
                s.sendall(b"\x03")
                self.assertEqual(reply(), b"T02thread:1;")
                packet(b"pf")  # halted somewhere in the firmware's flash
                pc = int.from_bytes(bytes.fromhex(reply().decode()), "little")
                self.assertTrue(0x08000000 <= pc < 0x08010000, hex(pc))
                packet(b"k")
                self.assertEqual(run.wait(), 0, run.stderr())
            stopped_at = float(re.search(r"ended at ([0-9.]+) s simulated \(killed by gdb\)",
                                         run.stderr()).group(1))
            self.assertGreater(stopped_at, 0.0)


if __name__ == "__main__":
    unittest.main()
