#!/usr/bin/python3
"""
Helpers around run/gateway.config, shared by scripts/run.sh and the scenario
tests.

  gateway.py identity CONFIG --state DIR --bin DIR
      runs the config's 'identity' start once on its own with init (without
      its repeat and restart policies) and waits for it: the agent reads its
      identity once when it starts, so the identity must exist before the
      gateway starts.

  gateway.py without-identity CONFIG OUT
      writes the config without its 'identity' start, for a gateway run
      without its identity generator
"""

import argparse
import os
import subprocess
import sys
import xml.etree.ElementTree as ET


def subset(config_path, names, out_path):
    """Write a configuration with only the starts 'names'; routes to others dropped."""
    tree = ET.parse(config_path)
    root = tree.getroot()
    for start in list(root.findall("start")):
        if start.get("name") not in names:
            root.remove(start)
            continue
        for route in list(start):
            target = route.get("service") or route.get("component")
            if route.tag in ("report", "rom") and target and target not in names:
                start.remove(route)
    config_dir = os.path.dirname(os.path.abspath(config_path))
    for attr in ("state", "bin"):   # relative to the original's directory
        if root.get(attr):
            root.set(attr, os.path.join(config_dir, root.get(attr)))
    for start in root.findall("start"):
        if start.get("hosts"):
            start.set("hosts", os.path.join(config_dir, start.get("hosts")))
        for rom in start.findall("rom"):
            if rom.get("file"):
                rom.set("file", os.path.join(config_dir, rom.get("file")))
    tree.write(out_path)


def without_identity(config_path, out_path):
    """Write the configuration without its 'identity' start."""
    names = {s.get("name") for s in ET.parse(config_path).getroot().findall("start")}
    subset(config_path, names - {"identity"}, out_path)


def make_identity(config_path, state_dir, bin_dir, timeout=60, quiet=False, env=None):
    out = os.path.join(state_dir, "identity.config")
    os.makedirs(state_dir, exist_ok=True)
    subset(config_path, {"identity"}, out)
    # once: a renewal schedule would keep this init running
    tree = ET.parse(out)
    for start in tree.getroot().findall("start"):
        for policy in start.findall("repeat") + start.findall("restart"):
            start.remove(policy)
    tree.write(out)
    command = [os.path.join(bin_dir, "init"), "--state", state_dir, "--bin", bin_dir, out]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, timeout=timeout,
                            capture_output=True, text=True, env=env)
    if not quiet or result.returncode != 0:
        sys.stderr.write(result.stderr)
    if result.returncode != 0:
        raise RuntimeError("making the identity failed (init exited with %d)" % result.returncode)
    return result.stderr


def main():
    p = argparse.ArgumentParser(description="Helpers around a system configuration of init "
                                            "(run/gateway.config and its kin).")
    sub = p.add_subparsers(dest="command", required=True)
    s = sub.add_parser("identity", help="make the device identity before the gateway starts",
                       description="Runs the configuration's 'identity' start once on its own "
                                   "with init, without its repeat and restart policies, and "
                                   "waits for it: the agent reads its identity once when it "
                                   "starts. Exit status 0 when it is made.")
    s.add_argument("config", help="the system configuration")
    s.add_argument("--state", required=True, help="init's state directory, as for the gateway")
    s.add_argument("--bin", required=True, help="the directory of init and the components")
    s = sub.add_parser("without-identity", help="write the configuration without its identity start",
                       description="Writes CONFIG without its 'identity' start, for a gateway "
                                   "run without its identity generator.")
    s.add_argument("config", help="the system configuration")
    s.add_argument("out", help="where to write the configuration without it")
    args = p.parse_args()
    if args.command == "without-identity":
        without_identity(args.config, args.out)
        return
    try:
        make_identity(args.config, args.state, args.bin)
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        sys.exit("gateway.py: %s" % e)


if __name__ == "__main__":
    main()
