"""Recordings, plots and timed settings of `boardsim run`, read back from the files a run
writes: the bench models under the real images, in simulated time."""
import csv
import os
import re
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

from cli_support import run


def read_csv(path):
    """The recording as (header, rows of floats or text)."""
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    def value(text):
        try:
            return float(text)
        except ValueError:
            return text
    return rows[0], [[value(v) for v in r] for r in rows[1:]]


def column(header, rows, name, start=0.0, end=float("inf")):
    """The (time, value) pairs of the column whose name starts with `name`, within [start, end)."""
    k = next(i for i, h in enumerate(header) if h == name or h.startswith(name + " ("))
    return [(r[0], r[k]) for r in rows if start <= r[0] < end]


def read_vcd(path):
    """The VCD's variables {name: (type, code)} and the changes {code: [(time, value)]}."""
    variables, changes, time = {}, {}, 0
    with open(path) as f:
        text = f.read()
    header, _, body = text.partition("$enddefinitions $end")
    for m in re.finditer(r"\$var (\w+) \d+ (\S+) (\S+) \$end", header):
        variables[m.group(3)] = (m.group(1), m.group(2))
    timescale = re.search(r"\$timescale (\S+ \S+|\S+) \$end", header).group(1)
    for token_line in body.splitlines():
        line = token_line.strip()
        if not line or line.startswith("$"):
            continue
        if line.startswith("#"):
            time = int(line[1:])
        elif line[0] in "rs":
            value, code = line[1:].split(" ")
            changes.setdefault(code, []).append((time, value))
        else:
            changes.setdefault(line[1:], []).append((time, line[0]))
    return timescale, variables, changes


class Recording(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_quadrive_loop_recovers_from_a_load_step(self):
        # 300 rev/min, reached fast (ACCELE 1000), then a load torque from 2 s on. The loop
        # runs in a limit cycle (about 75 ms a swing): its means over 150 ms say where it is.
        r = run("quadrive", "--fast", "--for", "4", "--send", r"@0.1 ACCELE 1000\n",
                "--send", r"@0.2 STARTM\n", "--send", r"@0.3 SETSPD 300\n",
                "--set", "@2 motor.load=0.02", "--record", self.path("q.csv"),
                "--record-interval", "0.005", "--record-var", "myMotor.speedControl.setSpeed")
        self.assertEqual(r.returncode, 0, r.stderr)
        # The banner says what is on the bench and what will happen to it.
        self.assertIn("wiring: PA12 (PA10, TIM1_CH3) -> H-bridge input cw", r.stderr)
        self.assertIn("settings: the defaults", r.stderr)
        self.assertIn("timed settings: @2 motor.load=0.02", r.stderr)
        self.assertIn("the run ends at 4 s simulated or on Ctrl-C", r.stderr)
        header, rows = read_csv(self.path("q.csv"))
        self.assertEqual(header[0], "time (s)")
        self.assertIn("speed (rev/min)", header)
        self.assertEqual(rows[1][0] - rows[0][0], 0.005)
        target = column(header, rows, "myMotor.speedControl.setSpeed", 1.0)
        self.assertTrue(all(v == 300 for _, v in target))

        def mean(name, start, end):
            values = [v for _, v in column(header, rows, name, start, end)]
            return sum(values) / len(values)

        # Before the step the speed swings in a band around its mean.
        before = [v for _, v in column(header, rows, "speed", 0.8, 2.0)]
        level = mean("speed", 0.8, 2.0)
        self.assertLess(min(before), level - 10)
        self.assertGreater(max(before), level + 10)
        # The load pulls the speed down, and the loop brings it back to its level and band. The
        # dip is taken against the same run without the load (the same until 2 s), so that the
        # limit cycle's phase at the step does not count: about 5 rev/min over the next 0.1 s.
        ref = run("quadrive", "--fast", "--for", "2.1", "--send", r"@0.1 ACCELE 1000\n",
                  "--send", r"@0.2 STARTM\n", "--send", r"@0.3 SETSPD 300\n",
                  "--record", self.path("ref.csv"), "--record-interval", "0.005")
        self.assertEqual(ref.returncode, 0, ref.stderr)
        ref_header, ref_rows = read_csv(self.path("ref.csv"))
        unloaded = [v for _, v in column(ref_header, ref_rows, "speed", 2.0, 2.1)]
        self.assertLess(mean("speed", 2.0, 2.1), sum(unloaded) / len(unloaded) - 3)
        for k in range(10):
            start = 2.4 + 0.15 * k
            self.assertAlmostEqual(mean("speed", start, start + 0.15), level, delta=8)
        after = [v for _, v in column(header, rows, "speed", 2.4, 4.0)]
        self.assertGreater(min(after), min(before) - 25)
        self.assertLess(max(after), max(before) + 25)
        # It takes more drive to hold the speed against the load.
        self.assertGreater(mean("duty.cw", 2.4, 4.0), mean("duty.cw", 0.8, 2.0) + 5)

    def test_ohmtrack_follows_a_resistor_change(self):
        # A jump of more than 3000 ohm is taken over at once; a smaller one is followed by at
        # most 15 ohm a line (about 37 lines a second), stopping up to 199 ohm under the
        # reading from below: 500 ohm take about 7 s.
        r = run("ohmtrack", "--fast", "--for", "11", "--set", "@1 r=10k", "--set", "@2 r=10.5k",
                "--record", self.path("o.csv"), "--record-var", "myResistorValue_filtered",
                "--record-interval", "0.01", "--quiet")
        self.assertEqual(r.returncode, 0, r.stderr)
        header, rows = read_csv(self.path("o.csv"))
        reported = dict(column(header, rows, "myResistorValue_filtered"))
        true = dict(column(header, rows, "r"))
        self.assertEqual(true[0.99], 4700)
        self.assertEqual(true[1.0], 10000)
        self.assertAlmostEqual(reported[0.99], 4700, delta=60)
        # The big step: within two lines (about 70 ms).
        self.assertAlmostEqual(reported[1.1], 10000, delta=60)
        # The small step: on its way, never faster than 15 ohm a line, there within 8 s.
        self.assertGreater(reported[3.0], reported[2.0])
        self.assertLess(reported[3.0] - reported[2.0], 15 * 40)
        self.assertLess(reported[5.0], 10300)
        for t in (10.0, 10.99):
            self.assertGreaterEqual(reported[t], 10500 - 200)
            self.assertLessEqual(reported[t], 10500 + 6)

    def test_sampletap_follows_a_turn_of_the_pot(self):
        r = run("sampletap", "--fast", "--for", "2", "--send", "@0.1 a",
                "--set", "@1 pot.volts=2.5", "--record", self.path("s.csv"),
                "--record-var", "myAdcData", "--record-interval", "0.01", "--quiet")
        self.assertEqual(r.returncode, 0, r.stderr)
        header, rows = read_csv(self.path("s.csv"))
        value = dict(column(header, rows, "myAdcData"))
        pot = dict(column(header, rows, "pot"))
        duty = dict(column(header, rows, "pa8.duty"))
        for t, volts in ((0.9, 1.65), (1.5, 2.5)):
            self.assertEqual(pot[t], volts)
            expected = volts / 3.3 * 4096 - 1300  # the reading minus 1300
            self.assertAlmostEqual(value[t], expected, delta=8)
            self.assertAlmostEqual(duty[t], 100 * value[t] / 11721, delta=0.1)
        # The reports say the same as the variable.
        self.assertIn("Value: %d" % value[1.5], r.stdout)

    def test_recording_leaves_the_trace_hash_unchanged(self):
        args = ("quadrive", "--fast", "--for", "1", "--quiet", "--trace-hash",
                "--send", r"@0.2 STARTM\n", "--set", "@0.6 motor.load=0.01")
        recording = ("--record", self.path("q.csv"), "--record-interval", "0.0007",
                     "--record-var", "myMotor.speedControl.filteredRpm",
                     "--plot", self.path("q.svg"), "--status", "0.05")
        # A traced pad makes each of its changes an event (the encoder's edges are otherwise
        # counted lazily), so the trace is compared with a trace and the plain run with a plain
        # one: the recording adds nothing either way.
        vcd = ("--vcd", self.path("q.vcd"))
        for plain, recorded in ((run(*args), run(*args, *recording)),
                                (run(*args, *vcd), run(*args, *vcd, *recording))):
            hashes = [re.search(r"trace hash: ([0-9a-f]{16})", x.stderr) for x in (plain, recorded)]
            self.assertTrue(all(hashes), plain.stderr + recorded.stderr)
            self.assertEqual(hashes[0].group(1), hashes[1].group(1))

    def test_vcd_holds_the_recorded_values_as_reals(self):
        r = run("ohmtrack", "--fast", "--for", "0.5", "--set", "@0.25 r=1k",
                "--record", self.path("o.csv"), "--record-interval", "0.01",
                "--vcd", self.path("o.vcd"), "--vcd-pads", "PA11,PA1", "--quiet")
        self.assertEqual(r.returncode, 0, r.stderr)
        timescale, variables, changes = read_vcd(self.path("o.vcd"))
        self.assertEqual(timescale, "1 ns")
        self.assertEqual(set(n for n, (t, _) in variables.items() if t == "wire"), {"PA11", "PA1"})
        self.assertEqual(variables["r"][0], "real")
        self.assertEqual(variables["USART1_TX"][0], "string")
        r_changes = changes[variables["r"][1]]
        # The setting acts before the sample at the same instant.
        self.assertEqual([(t, float(v)) for t, v in r_changes], [(0, 0.0), (0, 4700.0), (250_000_000, 1000.0)])
        header, rows = read_csv(self.path("o.csv"))
        pa1 = dict(column(header, rows, "pa1"))
        last = None
        for t, v in changes[variables["pa1"][1]]:
            last = float(v)
            if t > 0:
                self.assertEqual(last, pa1[round(t * 1e-9, 3)])
        self.assertEqual(last, pa1[0.49])
        # The transmitted characters as text, the reply's line end escaped.
        text = "".join(v for _, v in changes[variables["USART1_TX"][1]])
        self.assertIn("Resistor\\x20value:\\x204699\\x20ohm\\r\\n", text)
        # sigrok still reads the pads and decodes the serial line from them.
        d = subprocess.run(["sigrok-cli", "-l", "1", "-i", self.path("o.vcd"), "-P",
                            "uart:rx=PA11:baudrate=9600:format=ascii", "-A", "uart=rx-data"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(d.returncode, 0, d.stderr)
        decoded = "".join(line.split(": ", 1)[1] for line in d.stdout.splitlines() if ": " in line)
        self.assertIn("Resistor value: 999 ohm[0D][0A]", decoded)

    def test_sigrok_decodes_quadrive_single_wire_from_a_recorded_trace(self):
        # The README's example: commands and the reply on PB7, the recording as reals beside.
        vcd = self.path("run.vcd")
        r = run("quadrive", "--fast", "--for", "1", "--send", r"@0.2 STARTM\n",
                "--send", r"@0.7 GETSPD\n", "--vcd", vcd, "--record", self.path("run.csv"))
        self.assertEqual(r.returncode, 0, r.stderr)
        d = subprocess.run(["sigrok-cli", "-l", "1", "-i", vcd, "-I", "vcd:downsample=100", "-P",
                            "uart:baudrate=9600:rx=PB7:format=ascii", "-A", "uart=rx-data"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(d.returncode, 0, d.stderr)
        decoded = "".join(line.split(": ", 1)[1] for line in d.stdout.splitlines() if ": " in line)
        self.assertRegex(decoded, r"STARTM\[0A\]GETSPD\[0A\]Motor Speed: \d+ \[0D\]\[0A\]")

    def test_plots_are_well_formed(self):
        cases = [
            ("quadrive", ("--for", "1.5", "--send", r"@0.2 STARTM\n", "--send", r"@1.2 GETSPD\n"),
             ["shaft (bench)", "filteredRpm (firmware)", "setSpeedRamp (firmware)", "PA12 cw"],
             ["STARTM", "Motor Speed:"]),
            ("wavelab", ("--for", "0.4", "--send", r"@0.1 GETF\n", "--send", r"@0.25 GETF\n"),
             ["PA1", "PB5", "PB5 frequency (probe)"],
             ["Frequency: 1000 Hz and positive pulse width is 0.250000 ms"]),
            ("ohmtrack", ("--for", "1", "--set", "@0.5 r=10k"),
             ["resistor (bench)", "..._filtered (reported)"], ["r=10k"]),
            ("sampletap", ("--for", "1", "--send", "@0.1 a", "--set", "@0.5 pot.volts=2"),
             ["wiper voltage (bench)", "myAdcData (firmware)", "PA8 duty (probe)"],
             ["pot.volts=2", "Value:"]),
        ]
        for program, args, series, marks in cases:
            with self.subTest(program=program):
                svg = self.path(program + ".svg")
                r = run(program, "--fast", "--quiet", "--plot", svg, *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                root = ET.parse(svg).getroot()
                self.assertTrue(root.tag.endswith("svg"))
                texts = [" ".join("".join(e.itertext()).split()) for e in root.iter()
                         if e.tag.endswith("}text")]
                for label in series:
                    self.assertIn(label, texts)
                for mark in marks:
                    self.assertTrue(any(mark in t for t in texts), (mark, texts))
                lines = [e for e in root.iter() if e.tag.endswith("polyline")]
                self.assertGreater(len(lines), len(series))
        png = self.path("quadrive.png")
        r = run("quadrive", "--fast", "--quiet", "--for", "0.5", "--plot", png)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(png, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        width, height = struct.unpack(">II", head[16:24])
        self.assertEqual(width, 1000)
        self.assertGreater(height, 400)

    def test_send_file_settings_and_mistakes(self):
        script = self.path("script")
        with open(script, "w") as f:
            f.write("@0.1 a\nset @0.5 pot.volts=3\n")
        r = run("sampletap", "--fast", "--send-file", script, "--record", self.path("s.csv"),
                "--record-interval", "0.05")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("timed settings: @0.5 pot.volts=3", r.stderr)
        header, rows = read_csv(self.path("s.csv"))
        pot = dict(column(header, rows, "pot"))
        self.assertEqual((pot[0.45], pot[0.5]), (1.65, 3.0))
        cases = [
            (("quadrive", "--for", "1", "--set", "@0.5 motor.load=-1"), 2, "motor.load"),
            (("quadrive", "--for", "1", "--set", "@x motor.load=1"), 2, "bad time"),
            (("quadrive", "--for", "1", "--record-var", "myMotor.nosuch"), 2, "no member 'nosuch'"),
            (("quadrive", "--for", "1", "--record-var", "nosuchvar"), 2, "no global variable"),
            (("quadrive", "--for", "1", "--record-var", "myMotor"), 2, "not a number"),
            (("quadrive", "--for", "1", "--plot", "x.pdf"), 2, ".svg or .png"),
            (("quadrive", "--for", "1", "--record", "/nonexistent/x.csv"), 3, "cannot write"),
            (("quadrive", "--for", "1", "--plot", "/nonexistent/x.svg"), 3, "cannot write"),
            (("quadrive", "--for", "1", "--vcd", self.path("x.vcd"), "--vcd-pads", "PZ9"), 3, "no pad PZ9"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr)

    def test_status_lines_never_cut_a_serial_line(self):
        # Standard output and error on one terminal, as a user sees them: ohmtrack sends
        # without a pause, and a status line every 10 ms would fall inside its lines.
        import pty
        from cli_support import BOARDSIM
        master, slave = pty.openpty()
        p = subprocess.Popen([BOARDSIM, "run", "ohmtrack", "--fast", "--for", "1", "--send",
                              "@0.5 x", "--status", "0.01", "--quiet"],
                             stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
        os.close(slave)
        out = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        os.close(master)
        self.assertEqual(p.wait(timeout=60), 0)
        lines = out.decode(errors="replace").replace("\r", "").split("\n")
        status = [l for l in lines if l.startswith("[")]
        replies = [l for l in lines if "Resistor value" in l]
        self.assertGreater(len(status), 20)
        self.assertGreater(len(replies), 20)
        for line in lines[:-1]:  # the run may end inside the firmware's last line
            self.assertRegex(line, r"^(\[ +[0-9.]+ s\] r \S+ ohm, pa1 [0-9.]+ V|Resistor value: \d+ ohm|)$")

    def test_full_disk_is_a_failed_run(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        for option in ("--record", "--status-file", "--vcd"):
            with self.subTest(option=option):
                r = run("ohmtrack", "--fast", "--for", "0.5", option, "/dev/full")
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertIn("cannot write /dev/full", r.stderr)


if __name__ == "__main__":
    unittest.main()
