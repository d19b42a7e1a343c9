"""Running boardsim from the end-to-end tests of its command line."""
import os
import re
import subprocess
import threading
import time

BOARDSIM = os.environ.get("BOARDSIM", "boardsim")
FIRMWARE_DIR = os.environ.get("FIRMWARE_DIR", "")

# Wall-clock safety bound of a single boardsim run or wait: only ever reached when something
# hangs, and then it fails the test.
SAFETY_SECONDS = 120


def run(*args, stdin=subprocess.DEVNULL, timeout=SAFETY_SECONDS, stdin_bytes=None):
    """Runs `boardsim run ARGS...` to its end (with `stdin_bytes` piped in, if given); returns
    the completed process, its output as text with line ends as sent (the firmware's replies
    end in CR LF)."""
    if stdin_bytes is not None:
        r = subprocess.run([BOARDSIM, "run", *args], input=stdin_bytes, capture_output=True,
                           timeout=timeout)
    else:
        r = subprocess.run([BOARDSIM, "run", *args], stdin=stdin, capture_output=True,
                           timeout=timeout)
    r.stdout = r.stdout.decode(errors="replace")
    r.stderr = r.stderr.decode(errors="replace")
    return r


class Background:
    """`boardsim run ARGS...` in the background. Its standard output and error are read all the
    time (so it never blocks on a full pipe) and kept; leaving the `with` block ends it with
    Ctrl-C, as a user would, if it is still running."""

    def __init__(self, *args):
        self.process = subprocess.Popen([BOARDSIM, "run", *args], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._out = {"stdout": b"", "stderr": b""}
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._drain, args=(name,), daemon=True)
                         for name in self._out]
        for t in self._readers:
            t.start()

    def _drain(self, name):
        stream = getattr(self.process, name)
        for chunk in iter(lambda: stream.read1(4096), b""):
            with self._lock:
                self._out[name] += chunk

    def stderr(self):
        with self._lock:
            return self._out["stderr"].decode(errors="replace")

    def stdout(self):
        with self._lock:
            return self._out["stdout"].decode(errors="replace")

    def wait_for_stderr(self, pattern):
        """The first match of `pattern` in standard error, waiting for it within the bound."""
        deadline = time.monotonic() + SAFETY_SECONDS
        while time.monotonic() < deadline:
            m = re.search(pattern, self.stderr())
            if m:
                return m
            if self.process.poll() is not None and not any(t.is_alive() for t in self._readers):
                break
            time.sleep(0.02)
        raise AssertionError("boardsim never printed /%s/; it said:\n%s" % (pattern, self.stderr()))

    def wait(self):
        """Waits for the run to end by itself; returns its exit code."""
        self.process.wait(timeout=SAFETY_SECONDS)
        return self._finish()

    def stop(self):
        """Ends the run with Ctrl-C (harder if it does not listen); returns its exit code."""
        if self.process.poll() is None:
            self.process.send_signal(2)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self._finish()

    def _finish(self):
        for t in self._readers:
            t.join(timeout=SAFETY_SECONDS)
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if not self.process.stdout.closed:
            self._finish()
