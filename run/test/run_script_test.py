#!/usr/bin/python3
"""
scripts/run.sh started a second time while the first runs: it says so in
one line and leaves the first alone, which keeps working; a second
emulator on the same directory refuses likewise. Runs in a network
namespace of its own, since run.sh's emulator takes the demo's fixed
addresses and ports.
"""

import sys
sys.dont_write_bytecode = True   # keep the source tree clean

import os
import shutil
import signal
import subprocess
import tempfile
import time

from scenarios import (BIN, EMULATOR, SOURCE, Failure, check, processes_naming, tail,  # noqa: E402
                       wait_until)

RUN_SH = os.path.join(SOURCE, "scripts", "run.sh")


def scenario(tmp):
    env = dict(os.environ, BUILD_DIR=os.path.dirname(BIN), GW_RUN_DIR=tmp)
    emu_dir = os.path.join(tmp, "hub_emulator")
    log_path = os.path.join(tmp, "first.log")

    def emulator(*args, timeout=40):
        return subprocess.run([EMULATOR, "--dir", emu_dir, *args], capture_output=True,
                              text=True, timeout=timeout, stdin=subprocess.DEVNULL)

    def first_log():
        with open(log_path, errors="replace") as f:
            return f.read()

    with open(log_path, "w") as log:
        first = subprocess.Popen([RUN_SH, "--no-build"], env=env, stdin=subprocess.DEVNULL,
                                 stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        wait_until(lambda: "[agent] entering loop state" in first_log() or first.poll() is not None,
                   90, "the first gateway's loop state")
        check(first.poll() is None, "the first run.sh ended:\n" + first_log())
        before = first_log()

        try:
            second = subprocess.run([RUN_SH, "--no-build"], env=env, capture_output=True,
                                    text=True, timeout=60, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            raise Failure("the second run.sh did not end")
        output = (second.stdout + second.stderr).splitlines()
        check(second.returncode == 1, "the second run.sh exited with %d" % second.returncode)
        check(len(output) == 1 and "a hub emulator already runs in " + emu_dir in output[0],
              "the second run.sh said %r" % output)

        # a second emulator started by hand refuses as well
        serve = emulator("serve")
        check(serve.returncode == 1 and "another emulator serves" in serve.stderr,
              "a second emulator: %d %r" % (serve.returncode, serve.stderr))

        # the first keeps working: its control socket, brokers and gateway
        check(os.path.exists(os.path.join(emu_dir, "control.sock")), "control socket gone")
        echo = emulator("invoke", "test_echo", '{"message": "still here"}')
        check(echo.returncode == 0 and echo.stdout.splitlines()[0] == "200",
              "test_echo after the second run.sh: %r %r" % (echo.stdout, echo.stderr))
        time.sleep(1)
        added = first_log()[len(before):]
        for text in ("restarted", "[init]", "stopped", "Error"):
            check(text not in added, "the first gateway logged %r after the second run.sh:\n%s"
                  % (text, added))
        check(first.poll() is None, "the first run.sh ended")
    finally:
        if first.poll() is None:
            os.killpg(first.pid, signal.SIGINT)     # as Ctrl-C in its terminal
            try:
                first.wait(40)
            except subprocess.TimeoutExpired:
                os.killpg(first.pid, signal.SIGKILL)
                first.wait()
                raise Failure("run.sh did not stop on SIGINT")
    wait_until(lambda: not processes_naming(tmp), 10, "the first gateway's processes to end")


def main():
    if os.environ.get("GW_RUN_SCRIPT_NETNS") != "1":
        # own loopback: run.sh's fixed addresses clash with nothing
        unshare = ["unshare", "-n"] if os.getuid() == 0 else ["unshare", "--map-root-user", "-n"]
        env = dict(os.environ, GW_RUN_SCRIPT_NETNS="1")
        os.execvpe(unshare[0], unshare + ["--", sys.executable, os.path.abspath(__file__)], env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    tmp = tempfile.mkdtemp(prefix="gw_run_script_")
    started = time.monotonic()
    try:
        scenario(tmp)
    except Failure as e:
        print("FAILED: %s" % e)
        print("--- first run.sh (tail) ---\n" + tail(os.path.join(tmp, "first.log"), 40))
        sys.exit(1)
    finally:
        for pid in processes_naming(tmp):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(tmp, ignore_errors=True)
    print("passed in %.1f s" % (time.monotonic() - started))


if __name__ == "__main__":
    main()
