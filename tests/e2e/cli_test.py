"""`boardsim run` in scripted mode, its help, its errors and its reports."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from cli_support import run


class ScriptedRun(unittest.TestCase):
    def test_scripted_quadrive_answers_getspd(self):
        r = run("quadrive", "--fast", "--for", "3", "--send", r"@0.5 STARTM\n",
                "--send", r"@2.5 GETSPD\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"Motor Speed: -?\d+ \r\n")
        self.assertIn("ended at 3.000000 s simulated (time reached)", r.stderr)

    def test_input_before_the_receiver_is_on(self):
        # Piped input is held until the firmware listens, then sent: the line is answered.
        r = run("quadrive", "--fast", stdin_bytes=b"GETSPD\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "Motor Speed: 0 \r\n")
        self.assertNotIn("lost", r.stderr)
        # A timed line before it is lost whole (the programs listen from about 0.5 ms), with
        # one warning, and spoils nothing after it.
        r = run("quadrive", "--fast", "--send", r"@0 \n", "--send", r"@0.5 GETSPD\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "Motor Speed: 0 \r\n")
        self.assertEqual(len(re.findall(r"before USART1's receiver was on", r.stderr)), 1, r.stderr)
        self.assertRegex(r.stderr, r"warning at [0-9.]+ s: USART1: 1 character sent at 0\.000000 s, "
                                   r"before USART1's receiver was on, was lost \(as on the chip\)")

    @unittest.skipUnless(shutil.which("arm-none-eabi-as") and shutil.which("arm-none-eabi-ld"),
                         "no cross assembler")
    def test_a_reset_the_firmware_requests_is_carried_out(self):
        # Counts its boots in SRAM (kept across a reset) and requests a reset until LIMIT.
        source = """
            .syntax unified
            .cpu cortex-m0plus
            .thumb
            .global _start
            _start:
              .word 0x20002000
              .word reset
            .thumb_func
            reset:
              ldr r0, =0x20000100
              ldr r1, [r0]
              adds r1, r1, #1
              str r1, [r0]
              ldr r2, =LIMIT
              cmp r1, r2
              bhs wait
              ldr r0, =0xE000ED0C   @ AIRCR: VECTKEY, SYSRESETREQ
              ldr r1, =0x05FA0004
              str r1, [r0]
            wait:
              b wait
            """
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "resets.s"), "w") as f:
                f.write(source)
            for limit in (3, 1000):
                elf = os.path.join(d, "resets%d.elf" % limit)
                subprocess.run(["arm-none-eabi-as", "-mcpu=cortex-m0plus", "--defsym",
                                "LIMIT=%d" % limit, os.path.join(d, "resets.s"), "-o", elf + ".o"],
                               check=True)
                subprocess.run(["arm-none-eabi-ld", "-Ttext=0x08000000", elf + ".o", "-o", elf],
                               check=True)
            r = run(os.path.join(d, "resets3.elf"), "--bench", "ohmtrack", "--fast", "--for", "0.01")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(len(re.findall(r"system reset at [0-9.]+ s \(SYSRESETREQ\)\n", r.stderr)),
                             2, r.stderr)
            self.assertIn("ended at 0.010000 s simulated (time reached)", r.stderr)
            # A reset loop: the first ten are told, the rest counted.
            r = run(os.path.join(d, "resets1000.elf"), "--bench", "ohmtrack", "--fast", "--for", "0.01")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(len(re.findall(r"system reset at", r.stderr)), 10, r.stderr)
            self.assertIn("further resets are counted at the end", r.stderr)
            self.assertIn("999 system resets in all", r.stderr)

    def test_equal_runs_give_equal_trace_hashes(self):
        args = ("quadrive", "--fast", "--for", "1", "--quiet", "--trace-hash",
                "--send", r"@0.2 STARTM\n")
        hashes = [re.search(r"trace hash: ([0-9a-f]{16})", run(*args).stderr) for _ in range(2)]
        self.assertTrue(all(hashes))
        self.assertEqual(hashes[0].group(1), hashes[1].group(1))

    def test_script_file_status_file_and_vcd(self):
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(d, "script")
            with open(script, "w") as f:
                f.write("# start, then ask\n@0.3 STARTM\\n\n@1.2 GETSPD\\n\n")
            status = os.path.join(d, "status")
            vcd = os.path.join(d, "trace.vcd")
            r = run("quadrive", "--fast", "--send-file", script, "--status", "0.5",
                    "--status-file", status, "--vcd", vcd)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertRegex(r.stdout, r"Motor Speed: -?\d+ \r\n")
            # Without --for a script ends one simulated second after its last character.
            end = float(re.search(r"ended at ([0-9.]+) s", r.stderr).group(1))
            self.assertGreater(end, 2.2)
            self.assertLess(end, 2.3)
            with open(status) as f:
                lines = f.read().splitlines()
            # CSV: a header of the readings with their units, a row per interval.
            self.assertTrue(lines[0].startswith("time (s),speed (rev/min),direction,"), lines[0])
            self.assertEqual([l.split(",")[0] for l in lines[1:4]], ["0.000", "0.500", "1.000"])
            with open(vcd) as f:
                trace = f.read()
            self.assertRegex(trace, r"\$var wire 1 \S+ PA12 \$end")
            self.assertIn("USART1_RX", trace)
            self.assertRegex(trace, r"\n#[1-9][0-9]*\n")

    def test_standard_input_that_ends_ends_the_run(self):
        r = run("ohmtrack", "--fast")  # standard input is /dev/null
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("ended at 1.000000 s simulated", r.stderr)


class CommandLine(unittest.TestCase):
    def test_help_lists_options_and_bench_settings(self):
        r = run("--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        for option in ("--serial pty", "--send", "--status", "--vcd", "--gdb", "--strict",
                       "--fast", "--for"):
            self.assertIn(option, r.stdout)
        for program in ("quadrive", "wavelab", "ohmtrack", "sampletap"):
            self.assertRegex(r.stdout, r"\n  %s:\n    \S+=\S*" % program)

    def test_mistakes_exit_with_their_code_and_say_why(self):
        cases = [
            (("quadrive", "--bogus"), 2, "unknown option --bogus"),
            (("nosuchprogram", "--for", "1"), 2, "unknown program 'nosuchprogram'"),
            (("quadrive", "--for", "1", "--set", "no.such.setting=1"), 2, "no.such.setting"),
            (("quadrive", "--serial", "tcp:0.0.0.0:5555"), 2, "only loopback"),
            (("quadrive", "--gdb", "192.168.1.1:3333"), 2, "only loopback"),
            (("quadrive", "--images", "/nonexistent", "--for", "1"), 3, "no image"),
            (("/nonexistent/image.elf", "--bench", "quadrive", "--for", "1"), 3, "no image"),
            (("/tmp/whatever.elf",), 2, "give --bench"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr)


# A bare image: the vector table, then `body` as Reset_Handler.
BARE_IMAGE = """
.syntax unified
.cpu cortex-m0plus
.thumb
.section .vectors,"a"
.word 0x20002000
.word Reset_Handler
.text
.thumb_func
.global Reset_Handler
Reset_Handler:
%s
  b .
"""


@unittest.skipUnless(shutil.which("arm-none-eabi-as"), "no cross assembler")
class StopsOfTheFirmware(unittest.TestCase):
    def test_fault_and_strict_stop_have_their_exit_codes(self):
        cases = [
            # A read from unmapped memory: HardFault, with the report.
            ("ldr r1, =0x30000000\n  ldr r0, [r1]", (), 4, r"bus fault at pc=0x[0-9A-F]+ \(Reset_Handler"),
            # TIM2 written while its clock is off: a strict-mode stop (without --strict the
            # write is ignored and the run ends normally).
            ("ldr r1, =0x40000000\n  movs r0, #1\n  str r0, [r1]", ("--strict",), 5, r"strict mode stop:\n  at "),
            ("ldr r1, =0x40000000\n  movs r0, #1\n  str r0, [r1]", (), 0, r"time reached"),
        ]
        with tempfile.TemporaryDirectory() as d:
            for n, (body, options, code, message) in enumerate(cases):
                with self.subTest(body=body, options=options):
                    src, obj, elf = (os.path.join(d, "p%d.%s" % (n, x)) for x in ("s", "o", "elf"))
                    with open(src, "w") as f:
                        f.write(BARE_IMAGE % body)
                    with open(os.path.join(d, "link.ld"), "w") as f:
                        f.write("SECTIONS { . = 0x08000000; .text : { KEEP(*(.vectors)) *(.text*) } }\n")
                    subprocess.run(["arm-none-eabi-as", "-mcpu=cortex-m0plus", "-mthumb", src, "-o", obj], check=True)
                    subprocess.run(["arm-none-eabi-ld", "-T", os.path.join(d, "link.ld"), obj, "-o", elf], check=True)
                    r = run(elf, "--bench", "quadrive", "--fast", "--for", "0.01", *options)
                    self.assertEqual(r.returncode, code, r.stderr)
                    self.assertRegex(r.stderr, message)


if __name__ == "__main__":
    unittest.main()
