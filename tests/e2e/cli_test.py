"""`boardsim run` in scripted mode, its help, its errors and its reports."""
import os
import re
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
            self.assertEqual([l[:13] for l in lines[:3]],
                             ["[     0.000 s", "[     0.500 s", "[     1.000 s"])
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


if __name__ == "__main__":
    unittest.main()
