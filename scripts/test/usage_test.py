#!/usr/bin/python3
"""
--help of the project's commands prints their usage and starts nothing
(stand-ins for the build and test tools on PATH record any call); an
unknown argument is refused with the usage line and exit status 2.
"""

import sys
sys.dont_write_bytecode = True   # keep the source tree clean

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
# (script, a text of its help)
COMMANDS = [("test.sh", "runs all tests"), ("package.sh", ".deb"), ("run.sh", "usage:")]


class Usage(unittest.TestCase):

    def setUp(self):
        self.bin = tempfile.mkdtemp(prefix="usage_test_")
        self.addCleanup(shutil.rmtree, self.bin, True)
        self.calls = os.path.join(self.bin, "calls")
        for tool in ("cmake", "ctest", "cpack", "ninja", "apt-get", "dpkg-query", "sudo"):
            path = os.path.join(self.bin, tool)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >> "%s"\n' % (tool, self.calls))
            os.chmod(path, stat.S_IRWXU)

    def run_script(self, script, *args):
        env = dict(os.environ, PATH=self.bin + ":/usr/bin:/bin")
        return subprocess.run(["/bin/sh" if script != "run.sh" else "/bin/bash",
                               os.path.join(SCRIPTS, script), *args],
                              env=env, capture_output=True, text=True, timeout=20)

    def started(self):
        try:
            with open(self.calls) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_help_prints_usage_and_starts_nothing(self):
        for script, text in COMMANDS:
            with self.subTest(script=script):
                r = self.run_script(script, "--help")
                self.assertEqual(0, r.returncode, r.stderr)
                self.assertIn(text, r.stdout)
                self.assertEqual("", self.started())

    def test_unknown_argument_is_refused(self):
        for script, _ in COMMANDS:
            with self.subTest(script=script):
                r = self.run_script(script, "--no-such-option")
                self.assertEqual(2, r.returncode, r.stdout + r.stderr)
                self.assertIn("usage: scripts/" + script, r.stderr)
                self.assertEqual("", self.started())


if __name__ == "__main__":
    unittest.main()
