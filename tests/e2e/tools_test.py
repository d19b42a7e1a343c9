"""The tools a user runs besides the simulator: tools/install puts boardsim and the images
under a prefix, where boardsim finds the images by program name from any directory;
tools/flash builds the probe command for every program and tool, and openocd accepts its
configuration (all that can be checked without a probe); tools/install-deps lists its
packages."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from cli_support import SAFETY_SECONDS

SOURCE_DIR = os.environ["SOURCE_DIR"]
PROGRAMS = ("quadrive", "wavelab", "ohmtrack", "sampletap")


def tool(*args, cwd=None, env=None):
    r = subprocess.run([os.path.join(SOURCE_DIR, "tools", args[0]), *args[1:]], cwd=cwd or SOURCE_DIR,
                       env=env, capture_output=True, text=True, timeout=SAFETY_SECONDS,
                       stdin=subprocess.DEVNULL)
    return r.returncode, r.stdout, r.stderr


class Install(unittest.TestCase):
    def test_installed_boardsim_finds_the_images_by_program_name(self):
        prefix = tempfile.mkdtemp(prefix="boardsim-install-")
        try:
            code, out, err = tool("install", prefix)
            self.assertEqual(code, 0, out + err)
            self.assertIn("not on PATH", out)  # the temporary prefix is not
            for program in PROGRAMS:
                for ext in ("elf", "bin", "hex"):
                    self.assertTrue(os.path.exists(os.path.join(
                        prefix, "share", "boardsim", "firmware", program + "." + ext)))
            env = dict(os.environ, PATH=os.path.join(prefix, "bin") + os.pathsep + os.environ["PATH"])
            elsewhere = tempfile.mkdtemp(prefix="boardsim-cwd-")
            r = subprocess.run(["boardsim", "run", "quadrive", "--fast", "--send", r"@0.5 GETSPD\n"],
                               cwd=elsewhere, env=env, capture_output=True, text=True,
                               timeout=SAFETY_SECONDS, stdin=subprocess.DEVNULL)
            os.rmdir(elsewhere)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(os.path.join(prefix, "share", "boardsim", "firmware", "quadrive.elf"), r.stderr)
            self.assertRegex(r.stdout, r"^Motor Speed: 0 \s*$")
            v = subprocess.run(["boardsim", "--version"], env=env, capture_output=True, text=True)
            self.assertRegex(v.stdout, r"^boardsim \d+\.\d+\.\d+ \(commit [0-9a-f]{7,}(-dirty)?\)\n$")
        finally:
            shutil.rmtree(prefix, ignore_errors=True)

    def test_install_deps_lists_its_packages(self):
        code, out, err = tool("install-deps", "--list")
        self.assertEqual(code, 0, err)
        for package in ("gcc-arm-none-eabi", "gdb-multiarch", "openocd", "stlink-tools"):
            self.assertRegex(out, r"(?m)^%s (installed|missing)$" % package)
        self.assertEqual(tool("install-deps", "--frobnicate")[0], 2)


class Flash(unittest.TestCase):
    def test_the_command_for_each_program_and_tool(self):
        firmware = os.path.join(SOURCE_DIR, "build", "firmware")
        for program in PROGRAMS:
            code, out, err = tool("flash", program, "--print")
            self.assertEqual(code, 0, err)
            self.assertEqual(out, "openocd -f interface/stlink.cfg -f target/stm32g0x.cfg -c "
                                  "'program {%s/%s.elf} verify reset exit'\n" % (firmware, program))
            code, out, err = tool("flash", program, "--tool", "st-flash", "--print")
            self.assertEqual(code, 0, err)
            self.assertEqual(out, "st-flash --reset write %s/%s.bin 0x08000000\n" % (firmware, program))
        code, out, _ = tool("flash", "wavelab", "--interface", "cmsis-dap", "--print")
        self.assertIn("-f interface/cmsis-dap.cfg -f target/stm32g0x.cfg", out)
        code, out, _ = tool("flash", "build/firmware/ohmtrack.elf", "--print")
        self.assertIn("program {build/firmware/ohmtrack.elf} verify reset exit", out)

    def test_mistakes_are_refused(self):
        for args in (["nosuch"], ["quadrive", "--tool", "dfu"], ["quadrive", "--interface", "jlink"],
                     ["quadrive", "--tool", "st-flash", "--interface", "cmsis-dap"], ["--bogus"], []):
            code, _, err = tool("flash", *args)
            self.assertEqual(code, 2, args)
            self.assertTrue(err, args)

    @unittest.skipUnless(shutil.which("openocd"), "no openocd")
    def test_openocd_accepts_the_configuration(self):
        for interface in ("stlink", "cmsis-dap"):
            code, out, err = tool("flash", "--check", "--interface", interface)
            self.assertEqual(code, 0, out + err)
            self.assertIn("shutdown command invoked", out + err)

    @unittest.skipUnless(shutil.which("st-flash"), "no st-flash")
    def test_st_flash_is_there(self):
        r = subprocess.run(["st-flash", "--version"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout + r.stderr, r"v\d+\.\d+")


if __name__ == "__main__":
    unittest.main()
