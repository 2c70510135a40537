#!/usr/bin/python3
"""
The Debian package of a build: made with CPack, its control data and
contents checked, its systemd unit verified, and the gateway unpacked into
a fresh root provisioned at the hub emulator, in the loop state and
answering test_echo. Usage: package_test.py BUILD_DIR
"""

import sys
sys.dont_write_bytecode = True

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET

SOURCE = os.environ.get("GW_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "run", "test"))

import scenarios                                      # noqa: E402
from scenarios import Failure, Skip, check, System, wait_until    # noqa: E402
from gateway_harness import test_main                 # noqa: E402

PACKAGE = "iot-gateway"
LIB = "usr/lib/" + PACKAGE
CONFIG = "etc/%s/gateway.config" % PACKAGE
STATE = "var/lib/" + PACKAGE
UNIT = "lib/systemd/system/%s.service" % PACKAGE
# the service, and the path unit and oneshot acting on its reset requests
UNITS = [UNIT] + ["lib/systemd/system/%s-reset.%s" % (PACKAGE, kind) for kind in ("path", "service")]
PROGRAMS = ["init", "cloud_agent", "report_merger", "soft_identity", "tpm_identity",
            "board_inventory", "device_state", "journal_export", "gateway_reset"]
OPERATOR_PROGRAMS = ["gateway_check"]     # in /usr/bin
LIBRARIES = ["cloudlink.lib.so", "libtpm2-openssl-callback.so", "sm_delay.lib.so",
             "sm_trim.lib.so", "sm_variable.lib.so"]
# what the programs link, and what they need without linking it
DEPENDS = ["libc6", "libstdc++6", "libjson-c5", "libmosquitto1", "libssl3", "libtss2-esys",
           "libtss2-tcti-device0", "libcurl4", "python3", "adduser"]


def run(argv, **kw):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=120, **kw)
    if result.returncode != 0:
        raise Failure("%s failed (%d):\n%s%s" % (" ".join(argv), result.returncode,
                                                 result.stdout, result.stderr))
    return result.stdout + result.stderr


def build_package(build, out):
    started = time.monotonic()
    run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out])
    debs = [n for n in os.listdir(out) if n.endswith(".deb")]
    check(len(debs) == 1, "cpack made %r" % debs)
    print("package %s built in %.1f s" % (debs[0], time.monotonic() - started))
    return os.path.join(out, debs[0])


def check_control(deb, version, tmp):
    fields = dict(re.findall(r"^ ?([A-Za-z-]+): (.*)$", run(["dpkg-deb", "-I", deb]), re.M))
    check(fields.get("Package") == PACKAGE, "package name %r" % fields.get("Package"))
    check(fields.get("Version") == version, "version %r, the build's is %s"
          % (fields.get("Version"), version))
    depends = [d.split()[0] for d in fields.get("Depends", "").split(", ")]
    for name in DEPENDS:
        check(any(d.startswith(name) for d in depends), "Depends lacks %s: %r" % (name, depends))

    control = os.path.join(tmp, "control")
    run(["dpkg-deb", "-e", deb, control])
    with open(os.path.join(control, "postinst")) as f:
        check("adduser --system" in f.read(), "postinst makes no system user")
    for script in ("postinst", "prerm", "postrm"):
        run(["sh", "-n", os.path.join(control, script)])
        check(os.stat(os.path.join(control, script)).st_mode & 0o111, "%s not executable" % script)
    return control


def listing(deb):
    """{path without './': (type, target)} of the package's files."""
    files = {}
    for line in run(["dpkg-deb", "-c", deb]).splitlines():
        fields = line.split(None, 5)
        path, _, target = fields[5].partition(" -> ")
        files[path[2:].rstrip("/")] = (fields[0][0], target)
    return files


def check_contents(files, control):
    for name in PROGRAMS + LIBRARIES + ["gateway.py"]:
        check("%s/%s" % (LIB, name) in files, "no %s/%s" % (LIB, name))
    for name in OPERATOR_PROGRAMS:
        check("usr/bin/" + name in files, "no /usr/bin/%s" % name)
    for path in [CONFIG, "etc/%s/root_ca_certificates" % PACKAGE] + UNITS:
        check(path in files, "no /%s" % path)
    check(LIB + "/depot_standin" not in files, "the package carries the depot stand-in")
    for path in files:
        check(re.match(r"(etc/%s|usr/lib/%s|usr/bin|usr/share/doc/%s|lib/systemd/system|var/lib/%s)"
                       r"(/|$)|(etc|usr|usr/lib|usr/share|usr/share/doc|lib|lib/systemd|var|var/lib)$"
                       % ((PACKAGE,) * 4), path), "/%s is outside the package's folders" % path)
        check(not re.search(r"_test$|bench|fuzz|\.a$|\.h$", path), "/%s is no part of a gateway" % path)
    # nothing in the state directory, which a factory reset removes: the
    # identity is made on the device, the agent's folders by the unit
    state_files = [p for p in files if p.startswith(STATE)]
    check(not state_files, "the package carries state: %r" % state_files)

    with open(os.path.join(control, "conffiles")) as f:
        conffiles = sorted(line.strip().lstrip("/") for line in f if line.strip())
    etc = sorted(p for p, (kind, _) in files.items() if p.startswith("etc/") and kind == "-")
    check(conffiles == etc, "conffiles %r, files in /etc %r" % (conffiles, etc))


def check_unpacked(root):
    config = os.path.join(root, CONFIG)
    tree = ET.parse(config).getroot()
    check((tree.get("state"), tree.get("bin")) == ("/" + STATE, "/" + LIB),
          "the configuration's folders %r" % tree.attrib)
    for start in tree.findall("start"):
        for rom in start.findall("rom"):
            if rom.get("file"):
                check(os.path.isfile(os.path.join(os.path.dirname(config), rom.get("file"))),
                      "%s: the file of ROM '%s' is not in the package" % (start.get("name"),
                                                                          rom.get("label")))
    # the unit makes the agent's folders, its CA folder a link to the conffiles'
    make_agent_folders(root)
    ca = os.path.join(root, STATE, "root/device/etc/azure/root_ca_certificates")
    check(os.path.realpath(ca) == os.path.realpath(os.path.join(root, "etc", PACKAGE,
                                                                "root_ca_certificates")),
          "the agent's CA folder leads to %s" % os.path.realpath(ca))
    check(os.path.isdir(os.path.join(root, STATE, "root/device/etc/log")),
          "the unit makes no log folder")
    # the programs take their libraries from beside them, not from the build
    for program in ([os.path.join(root, LIB, p) for p in PROGRAMS] +
                    [os.path.join(root, "usr/bin", p) for p in OPERATOR_PROGRAMS]):
        name = os.path.basename(program)
        linked = run(["ldd", program])
        check("not found" not in linked, "%s: %s" % (name, linked))
        for lib in re.findall(r"(\S+\.lib\.so|libtpm2-openssl-callback\.so) => (\S+)", linked):
            check(os.path.normpath(lib[1]).startswith(os.path.join(root, LIB) + "/"),
                  "%s takes %s" % (name, lib[1]))
        check(run([program, "--version"]).startswith(name + " "), "%s --version" % name)


def make_agent_folders(root):
    """
    What the unit's ExecStartPre lines with mkdir and ln make, made in the
    unpacked tree 'root': its paths there, a link's target too.
    """
    with open(os.path.join(root, UNIT)) as f:
        lines = [l.split("=", 1)[1].split() for l in f if l.startswith("ExecStartPre=")]
    made = 0
    for argv in lines:
        if os.path.basename(argv[0]) not in ("mkdir", "ln"):
            continue
        run([os.path.basename(argv[0])] +
            [a if a.startswith("-") else root + a for a in argv[1:]])
        made += 1
    check(made, "the unit's ExecStartPre lines make no folders or links: %r" % lines)


def verify_unit(root, tmp):
    """
    systemd-analyze verify in a root of the package, the system's units and
    python3: needs no running systemd. Warnings fail it too.
    """
    check_root = os.path.join(tmp, "verify")
    shutil.copytree(root, check_root, symlinks=True)
    shutil.copytree("/lib/systemd/system", os.path.join(check_root, "lib/systemd/system"),
                    symlinks=True, dirs_exist_ok=True)
    os.makedirs(os.path.join(check_root, "usr/bin"), exist_ok=True)
    shutil.copy("/usr/bin/python3", os.path.join(check_root, "usr/bin/python3"))
    os.makedirs(os.path.join(check_root, "bin"), exist_ok=True)
    for program in ("mkdir", "ln"):
        shutil.copy(shutil.which(program), os.path.join(check_root, "bin", program))
    result = subprocess.run(["systemd-analyze", "verify", "--root=" + check_root] +
                            ["/" + u for u in UNITS],
                            capture_output=True, text=True, timeout=60)
    check(result.returncode == 0 and not (result.stdout + result.stderr).strip(),
          "systemd-analyze verify (%d):\n%s%s" % (result.returncode, result.stdout, result.stderr))


class Installed_gateway(scenarios.Gateway):
    """The gateway of the unpacked package: its programs, configuration and state folder."""

    def __init__(self, deb):
        super().__init__(system=None, registration_id="common-name")
        self.deb = deb

    def prepare(self, tmp):
        self.unpacked = os.path.join(tmp, "root")
        run(["dpkg-deb", "-x", self.deb, self.unpacked])
        self.system = System("gateway.config", ["gateway", "real_hub"],
                             dir=os.path.join(self.unpacked, "etc", PACKAGE))
        self.bin = os.path.join(self.unpacked, LIB)
        make_agent_folders(self.unpacked)
        hub = super().prepare(tmp)
        self.state = os.path.join(self.unpacked, STATE)
        self.root = os.path.join(self.state, "root", "device")
        return hub

    def make_identity(self):
        # as the unit's ExecStartPre does it
        self.identity_log = run(["/usr/bin/python3", os.path.join(self.bin, "gateway.py"),
                                 "identity", self.config, "--state", self.state, "--bin", self.bin])
        self.read_identity()


def runs_installed(deb):
    with Installed_gateway(deb) as g:
        g.wait_log("[agent] provisioning successful", 40)
        g.in_loop()
        answer = g.invoke("test_echo", {"message": "installed"})
        check(answer == {"status": 200, "payload": {"message": "installed"}},
              "test_echo answered %r" % answer)
        agent = g.pid_of("cloud_agent")
        check(os.readlink("/proc/%d/exe" % agent) == os.path.join(g.bin, "cloud_agent"),
              "the agent runs %s" % os.readlink("/proc/%d/exe" % agent))
        with open("/proc/%d/maps" % agent) as f:
            check(os.path.join(g.bin, "cloudlink.lib.so") in f.read(),
                  "the agent maps another cloudlink.lib.so")
        key = os.path.join(g.root, "etc", "azure", "private_key")
        check(os.stat(key).st_mode & 0o077 == 0, "the private key is readable by others")
        reports_real_state(g)


def os_release():
    for path in ("/etc/os-release", "/usr/lib/os-release"):
        if os.path.exists(path):
            with open(path) as f:
                return dict((k, v.strip().strip('"').strip("'")) for k, _, v in
                            (line.strip().partition("=") for line in f) if k and not k.startswith("#"))
    return {}


def reports_real_state(g):
    """The machine's and the gateway's own state, not the demo's samples."""
    version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$",
                        open(os.path.join(sys.argv[1], "CMakeCache.txt")).read(), re.M).group(1)
    reported = wait_until(lambda: "platform_state" in g.twin()["reported"] and g.twin()["reported"],
                          20, "platform_state reported")
    wait_until(lambda: "version" in g.twin()["reported"], 10, "version reported")
    reported = g.twin()["reported"]
    v = reported["version"][0]
    check(v.get("package") == version and v.get("os") == os_release().get("PRETTY_NAME")
          and v.get("kernel") == os.uname().release, "reported version %r" % v)
    children = {c["name"]: c for c in reported["platform_state"][0]["@content"]}
    expected = {"merger", "identity", "inventory", "state", "journal", "agent"}
    check(set(children) == expected, "reported platform_state %r" % children)
    check(children["agent"] == {"@type": "child", "name": "agent", "binary": "cloud_agent",
                                "version": version}, "reported agent %r" % children["agent"])
    for absent in ("management_state", "dynamic_state", "kvo_installer_config",
                   "management_deploy_config", "dynamic_certificates"):
        check(absent not in reported, "%s reported though nothing makes it: %r"
              % (absent, reported.get(absent)))

    with open("/proc/stat") as f:
        btime = int(re.search(r"^btime (\d+)$", f.read(), re.M).group(1))
    lastboot = wait_until(lambda: g.telemetry("lastboot"), 10, "lastboot telemetry")[0]["value"]
    check(lastboot.startswith(time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(btime))),
          "lastboot %r, the kernel booted at %d" % (lastboot, btime))
    check(not g.telemetry("lte"), "lte telemetry without a modem: %r" % g.telemetry("lte"))

    # memory of the running components, from the machine
    resources = wait_until(lambda: [t for t in g.telemetry("resource_consumption")
                                    if t["value"]["tag"] == "platform"], 10, "resource telemetry")
    agent = [c for c in resources[-1]["value"]["rom"]["@content"] if c["name"] == "agent"][0]
    check(agent["state"] == "running" and agent["@content"][0]["@type"] == "ram"
          and re.match(r"^\d+M$", agent["@content"][0]["used"]), "resources of the agent %r" % agent)

    # a restart of a component reaches the hub as heartbeat telemetry
    os.kill(g.pid_of("board_inventory"), signal.SIGKILL)

    def restarted():
        return [t for t in g.telemetry("heartbeat") if t["value"]["tag"] == "platform"
                and t["value"]["rom"].get("restarts") == "1"]
    beat = wait_until(restarted, 20, "heartbeat telemetry of the restart")[-1]["value"]["rom"]
    check({"@type": "component", "name": "inventory", "restarts": "1"} in beat["@content"],
          "heartbeat %r" % beat)

    # the journal's file is beside the agent's other logs, a regular file
    log = os.path.join(g.root, "etc", "log", "journal.log")
    wait_until(lambda: os.path.isfile(log) and not os.path.islink(log), 10, "the journal's file")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: package_test.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])

    def test():
        for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps", "systemd-analyze"):
            if not shutil.which(tool):
                raise Skip("no %s (scripts/install-deps.sh installs it)" % tool)
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", f.read(), re.M).group(1)
        tmp = tempfile.mkdtemp(prefix="gw_package_")
        try:
            deb = build_package(build, os.path.join(tmp, "out"))
            control = check_control(deb, version, tmp)
            check_contents(listing(deb), control)
            root = os.path.join(tmp, "root")
            run(["dpkg-deb", "-x", deb, root])
            check_unpacked(root)
            verify_unit(root, tmp)
            runs_installed(deb)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    test_main(test, Skip, Failure)


if __name__ == "__main__":
    main()
