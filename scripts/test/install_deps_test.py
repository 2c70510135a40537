#!/usr/bin/python3
"""
scripts/install-deps.sh with stand-ins for dpkg-query, id, sudo and
apt-get on PATH: silent when nothing is missing, apt's own progress shown
otherwise, and a clear word when root is needed but neither root nor sudo
is there.
"""

import sys
sys.dont_write_bytecode = True   # keep the source tree clean

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "install-deps.sh")


class Install_deps(unittest.TestCase):

    def setUp(self):
        self.bin = tempfile.mkdtemp(prefix="install_deps_")
        self.addCleanup(shutil.rmtree, self.bin, True)
        self.calls = os.path.join(self.bin, "calls")
        for tool in ("grep", "env"):
            os.symlink(shutil.which(tool), os.path.join(self.bin, tool))

    def tool(self, name, body):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, stat.S_IRWXU)

    def run_script(self, installed, uid, sudo):
        for leftover in (self.calls, os.path.join(self.bin, "sudo")):
            if os.path.exists(leftover):
                os.remove(leftover)
        self.tool("dpkg-query", "printf '%s'" % ("install ok installed" if installed else ""))
        self.tool("id", "echo %d" % uid)
        self.tool("apt-get", 'echo "apt-get $*" >> %s; echo "Get:1 progress"' % self.calls)
        if sudo:
            self.tool("sudo", 'echo sudo >> %s; exec "$@"' % self.calls)
        result = subprocess.run(["/bin/sh", SCRIPT], env={"PATH": self.bin},
                                capture_output=True, text=True, timeout=30)
        with open(self.calls) if os.path.exists(self.calls) else open(os.devnull) as f:
            calls = f.read().splitlines()
        return result.returncode, result.stdout + result.stderr, calls

    def test_cases(self):
        cases = [
            # installed, uid, sudo: status, commands run, text in the output
            (True,  1000, False, 0, [], ""),
            (False, 1000, False, 1, [], "installing them needs root"),
            (False, 1000, True,  0, ["sudo", "apt-get update", "sudo", "apt-get install"],
             "needs root, asking sudo"),
            (False, 0,    False, 0, ["apt-get update", "apt-get install"], "Get:1 progress"),
        ]
        for installed, uid, sudo, status, commands, text in cases:
            with self.subTest(installed=installed, uid=uid, sudo=sudo):
                returncode, output, calls = self.run_script(installed, uid, sudo)
                self.assertEqual(returncode, status, output)
                self.assertEqual([" ".join(c.split()[:2]) for c in calls], commands, calls)
                if text:
                    self.assertIn(text, output)
                else:
                    self.assertEqual(output, "")
                # apt's progress is not silenced
                self.assertFalse([c for c in calls if "-qq" in c or "-q " in c], calls)


if __name__ == "__main__":
    unittest.main()
