"""Every command in README.md, docs/ and the programs' READMEs, run as written from the
repository root with boardsim installed on PATH (cmake --install into a temporary prefix), as a
new user following the docs would. Runs that would go on until Ctrl-C are bounded in simulated
time (--fast, --for); a --gdb run gets gdb-multiarch attached and killing it; commands that
need a board, a probe or minutes (tools/bench, a long fuzz run) are checked as far as they can
be without (the files they name exist, `tools/flash --print` builds the command). A command the
rules below do not know fails the test, so new docs get a rule."""
import glob
import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import unittest

from cli_support import SAFETY_SECONDS

SOURCE_DIR = os.environ["SOURCE_DIR"]
BUILD_DIR = os.environ["BUILD_DIR"]
GDB = os.environ.get("GDB_MULTIARCH") or "gdb-multiarch"

DOCS = (["README.md"] + sorted(glob.glob(os.path.join(SOURCE_DIR, "docs", "*.md")))
        + sorted(glob.glob(os.path.join(SOURCE_DIR, "firmware", "*", "README.md"))))

# Inline `code` that is a command: a known first word and at least one argument.
INLINE = re.compile(r"^(boardsim|tools/\S+|ctest|build/tests/\S+)( |$)")
# Words that stand for something the reader fills in.
PLACEHOLDER = re.compile(r"^(PROGRAM|PREFIX|DIR|FILE|N|\.\.\.|<.*>|\[.*\]|KEY=VALUE|HOST:PORT)$|/dev/pts/N")
NEEDS_BOARD = re.compile(r"/dev/tty(USB|ACM)")


def doc_commands():
    """(file, command) for each command line in fenced sh blocks and inline code."""
    out = []
    for doc in DOCS:
        path = os.path.join(SOURCE_DIR, doc)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        name = os.path.relpath(path, SOURCE_DIR)
        for block in re.finditer(r"```sh\n(.*?)```", text, re.S):
            lines = block.group(1).replace("\\\n", " ").split("\n")
            out += [(name, line.strip()) for line in lines if line.strip()]
        for span in re.finditer(r"`([^`\n]+)`", re.sub(r"```.*?```", "", text, flags=re.S)):
            command = span.group(1)
            if INLINE.match(command) and " " in command:
                out.append((name, command))
    return out


class DocExamples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="boardsim-prefix-")
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix], check=True,
                       capture_output=True, timeout=SAFETY_SECONDS)
        cls.env = dict(os.environ, PATH=os.path.join(cls.prefix, "bin") + os.pathsep
                       + os.environ["PATH"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def sh(self, command, timeout=SAFETY_SECONDS):
        r = subprocess.run(command, shell=True, cwd=SOURCE_DIR, env=self.env, capture_output=True,
                           text=True, errors="replace", stdin=subprocess.DEVNULL, timeout=timeout)
        return r.returncode, r.stdout, r.stderr

    def check(self, doc, command):
        """Runs (or checks) one documented command; returns what was done, for the log."""
        words = shlex.split(command, comments=True)
        if not words:
            return "comment"
        if words[0] == "(gdb)" or words[0] == "gdb-multiarch":
            return "gdb session: run with the --gdb example before it"
        if any(PLACEHOLDER.search(w) for w in words):
            return "a pattern with placeholders"
        if NEEDS_BOARD.search(command) or words[0] in ("picocom", "screen", "minicom"):
            return "needs a board or a terminal"
        if "&&" in words:
            for part in " ".join(shlex.quote(w) for w in words).split(" '&&' "):
                self.check(doc, part)
            return "a chain"
        if words in (["boardsim", "run"], ["tools/run"]):
            return "the command's name"
        if words[:2] == ["boardsim", "run"] and len(words) == 3 and words[2].startswith("--") \
                and words[2] != "--help":
            return "an option's name"
        if words[0] in ("boardsim", "tools/run") or words[:1] == ["build/sim/boardsim"]:
            return self.boardsim(command, words)
        if words[0] == "tools/flash":
            if "--check" not in words and "--print" not in words:
                words.append("--print")
            code, out, err = self.sh(shlex.join(words))
            self.assertEqual(code, 0, err)
            if "--print" in words:
                self.assertRegex(out, r"^(openocd|st-flash) ")
            return "tools/flash " + ("--check" if "--check" in words else "--print")
        if words[0] == "tools/install-deps":
            code, out, err = self.sh(command)
            self.assertEqual(code, 0, err)
            self.assertIn("gcc-arm-none-eabi", out)
            return "ran"
        if words[0] == "sigrok-cli":
            return self.sigrok(command)
        if words[0] in ("tools/test", "tools/bench", "tools/install", "build/perf/benchmark",
                        "tools/record-cost"):
            return "builds or installs everything, or takes minutes: run on demand"
        if words[0] == "ctest":
            code, out, err = self.sh(shlex.join(words + ["-N"]))
            self.assertEqual(code, 0, err)
            total = int(re.search(r"Total Tests: (\d+)", out).group(1))
            self.assertGreater(total, 0, "%s: %s finds no test" % (doc, command))
            return "ctest -N: %d tests" % total
        if words[0] == "cmake":
            if "--build" not in words:
                return "configure: the suite's own build is such a configure"
            build = words[words.index("--build") + 1]
            if build != "--preset":
                self.assertTrue(os.path.isdir(os.path.join(SOURCE_DIR, build)), build)
            if "--target" in words:
                target = words[words.index("--target") + 1]
                code, out, _ = self.sh("ninja -C %s -t targets all" % shlex.quote(build))
                self.assertEqual(code, 0)
                self.assertRegex(out, r"(?m)^%s: " % re.escape(target), "no target " + target)
            return "cmake --build: the directory and target exist"
        if words[0] == "mkdir":
            self.assertEqual(self.sh(command)[0], 0)
            return "ran"
        if words[0].startswith("build/fuzz/"):
            if not os.path.exists(os.path.join(SOURCE_DIR, words[0])):
                return "no fuzz build (clang missing)"
            for w in words:
                if w.startswith("-dict="):
                    self.assertTrue(os.path.exists(os.path.join(SOURCE_DIR, w[6:])), w)
            code, _, err = self.sh(shlex.join(words + ["-runs=200"]))
            self.assertEqual(code, 0, err[-2000:])
            return "fuzz run bounded to 200 inputs"
        if words[0].startswith("build/tests/"):
            code, out, err = self.sh(command)
            self.assertEqual(code, 0, out[-2000:] + err[-2000:])
            return "ran"
        self.fail("%s: no rule for the command %r" % (doc, command))

    def boardsim(self, command, words):
        if words[1:] == ["--version"]:
            code, out, err = self.sh(command)
            self.assertEqual(code, 0, err)
            self.assertRegex(out, r"^boardsim \S+ \(commit \S+\)\n$")
            return "ran"
        if "--help" in words:
            code, out, err = self.sh(command)
            self.assertEqual(code, 0, err)
            self.assertIn("usage: boardsim run", out)
            return "ran"
        if "--gdb" in words or "--gdb-listen" in words:
            return self.under_gdb(words)
        if "--fast" not in words:
            words = words[:2] + ["--fast"] + words[2:]
        if "--for" not in words:
            words = words[:2] + ["--for", "1"] + words[2:]
        pipeline = shlex.join(words).replace(" '|' ", " | ").replace(" '>' ", " > ")
        # The documentation's own pictures are made again elsewhere: the test changes no
        # tracked file.
        pictures = tempfile.mkdtemp(prefix="boardsim-docs-")
        pipeline = pipeline.replace("docs/images/", pictures + "/")
        existed = {f for f in os.listdir(SOURCE_DIR)}
        code, out, err = self.sh(pipeline)
        for f in set(os.listdir(SOURCE_DIR)) - existed:  # a trace the example wrote
            os.unlink(os.path.join(SOURCE_DIR, f))
        shutil.rmtree(pictures, ignore_errors=True)
        self.assertEqual(code, 0, err)
        if "GETSPD" in command:
            self.assertRegex(out, r"Motor Speed: \d+ ")
        if "| head -3" in command:
            self.assertEqual(len(out.splitlines()), 3, out)
        return "bounded run: " + pipeline

    def sigrok(self, command):
        """A decoder example reads the run.vcd of the example before it: made here afresh, in a
        scratch directory, by the program whose pins it names."""
        if not shutil.which("sigrok-cli"):
            return "no sigrok-cli"
        quadrive = "rx=PB7" in command
        run = (["boardsim", "run", "quadrive", "--send", "@0.2 GETSPD\\n"] if quadrive else
               ["boardsim", "run", "wavelab", "--send", "@0.1 FREQ 1000\\n",
                "--send", "@0.2 START\\n", "--send", "@0.3 GETF\\n"])
        scratch = tempfile.mkdtemp(prefix="boardsim-vcd-")
        try:
            made = subprocess.run(run + ["--fast", "--quiet", "--for", "0.5", "--vcd", "run.vcd"],
                                  cwd=scratch, env=self.env, capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, timeout=SAFETY_SECONDS)
            self.assertEqual(made.returncode, 0, made.stderr)
            r = subprocess.run(command, shell=True, cwd=scratch, env=self.env,
                               capture_output=True, text=True, errors="replace",
                               stdin=subprocess.DEVNULL, timeout=SAFETY_SECONDS)
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
            if quadrive:
                self.assertIn("M", r.stdout)  # "Motor Speed: ..." decoded character by character
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        return "decoded a trace made for it"

    def under_gdb(self, words):
        option = "--gdb" if "--gdb" in words else "--gdb-listen"
        k = words.index(option)
        words = words[:k + 1] + ["127.0.0.1:0"] + words[k + 2:]
        if "--fast" not in words:
            words.append("--fast")
        program = words[2] if words[0].endswith("boardsim") else words[1]
        run = subprocess.Popen(words, cwd=SOURCE_DIR, env=self.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            port = None
            for line in run.stderr:
                m = re.search(r"(waiting for gdb|gdb may attach) on 127\.0\.0\.1:(\d+)", line)
                if m:
                    port = m.group(2)
                    break
            self.assertIsNotNone(port, "no gdb address printed")
            elf = os.path.join(SOURCE_DIR, "build", "firmware", program + ".elf")
            if shutil.which(GDB):
                g = subprocess.run([GDB, "-batch", "-nx", elf, "-ex", "target remote 127.0.0.1:" + port,
                                    "-ex", "print myMotor.speedControl" if program == "quadrive"
                                    else "info registers pc", "-ex", "kill"],
                                   capture_output=True, text=True, timeout=SAFETY_SECONDS)
                self.assertEqual(g.returncode, 0, g.stdout + g.stderr)
            else:
                with socket.create_connection(("127.0.0.1", int(port)), timeout=SAFETY_SECONDS) as s:
                    s.sendall(b"$k#6b")
            run.stderr.read()
            self.assertEqual(run.wait(timeout=SAFETY_SECONDS), 0)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
            run.stderr.close()
        return "under gdb, then killed"

    def test_every_documented_command(self):
        commands = doc_commands()
        self.assertGreater(len(commands), 30)
        for doc, command in commands:
            with self.subTest(doc=doc, command=command):
                done = self.check(doc, command)
                print("%-28s %-70s %s" % (doc, command[:70], done))


if __name__ == "__main__":
    unittest.main()
