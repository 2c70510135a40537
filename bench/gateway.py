"""
The cloud agent's figures: the production cloud_agent started by init and
connected to the hub emulator (tools/hub_emulator) on a loopback address of
its own. Footprint and CPU come from /proc, latencies from the harness's
clock (the emulator records with the same clock).
"""

import contextlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import types

from benchlib import Not_available, Row, median, smaps_by_mapping, smaps_rollup

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)),
                                "..", "tools", "hub_emulator"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "run", "test"))
from emulator import control   # noqa: E402  the emulator's own control client
import gateway_harness         # noqa: E402  what the scenarios' harness shares
import reference_device        # noqa: E402

HUB_HOST = "gateway-demo.azure-devices.net"
BLOB_HOST = "hubemulator.blob.core.windows.net"
TICK = os.sysconf("SC_CLK_TCK")


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))] if v else float("nan")


_held_addresses = []


def free_address(ports, after=179):
    """A 127.0.0.x whose ports are all free, locked against the tests for this process's life."""
    try:
        address = gateway_harness.Loopback_address(ports, first=after + 1, last=249)
    except RuntimeError as e:
        raise Not_available(str(e))
    _held_addresses.append(address)
    return address.address


def proc_status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    return fields


def kb(status, key):
    return int(status[key].split()[0])


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK     # utime + stime


# the other long-running components of run/gateway.config
WHOLE_GATEWAY = """	<start name="merger" binary="report_merger">
		<provides> <service name="Report"/> </provides>
		<config root_node="device_info" attribute="origin" keep_closed_sessions="true"/>
	</start>
	<start name="inventory" binary="board_inventory">
		<config> <vfs> <dir name="dev"> <dir name="baseboard">
			<inline name="product_name">GW-100</inline>
			<inline name="options">LTE,WIFI</inline>
			<inline name="serialno">A1B2C3</inline>
		</dir> </dir> </vfs> </config>
		<report label="platform_inventory" service="merger"/>
	</start>
	<start name="depot" binary="depot_standin">
		<config delay_ms="2000"/>
		<rom label="installation" component="agent" report="installation"/>
	</start>
"""


class Gateway:
    """Emulator, identity and init with the agent; stops all of it on close."""

    def __init__(self, ctx, nagle=False, whole=False):
        self.ctx, self.nagle, self.whole = ctx, nagle, whole
        self.emulator_bin = os.path.join(ctx.source, "tools", "hub_emulator", "hub_emulator")
        for what, path in (("cloud_agent", os.path.join(ctx.bin, "cloud_agent")),
                           ("init", os.path.join(ctx.bin, "init")),
                           ("soft_identity", os.path.join(ctx.bin, "soft_identity")),
                           ("hub emulator", self.emulator_bin)):
            if not os.path.exists(path):
                raise Not_available("%s not built" % what)
        base = os.path.join(ctx.work, "gateway" + ("-nagle" if nagle else "")
                            + ("-whole" if whole else ""))
        self.dir, n = base, 2
        while os.path.exists(self.dir):         # one per group of a run
            self.dir, n = "%s-%d" % (base, n), n + 1
        self.emu_dir = os.path.join(self.dir, "emulator")
        self.state = os.path.join(self.dir, "state")
        self.root = os.path.join(self.state, "root", "device")
        self.roms = os.path.join(self.dir, "roms")
        # libmosquitto connects to 8883 whatever the host table says: one address each
        self.ports = {"dps": 8883, "hub": 8883, "https": 8443}
        self.address = free_address([8883, 8443])
        self.dps_address = free_address([8883], int(self.address.rsplit(".", 1)[1]))
        self.emulator = self.init = None
        self.lines, self.lines_lock = [], threading.Lock()

    # -- set-up

    def _emu(self, *args, **kw):
        return subprocess.run([self.emulator_bin, "--dir", self.emu_dir] + list(args),
                              check=True, capture_output=True, text=True, timeout=60, **kw).stdout

    def start_emulator(self):
        os.makedirs(self.emu_dir, exist_ok=True)
        self.emu_log = open(os.path.join(self.dir, "emulator.log"), "w")
        self.emulator = subprocess.Popen(
            [self.emulator_bin, "--dir", self.emu_dir, "serve", "--address", self.address,
             "--dps-address", self.dps_address,
             "--dps-port", str(self.ports["dps"]), "--hub-port", str(self.ports["hub"]),
             "--https-port", str(self.ports["https"]), "--retry-after", "0",
             "--max-blob-size", str(2 << 30)]
            + (["--nagle"] if self.nagle else []),
            stdin=subprocess.DEVNULL, stdout=self.emu_log, stderr=subprocess.STDOUT,
            start_new_session=True)
        try:
            gateway_harness.wait_for_emulator(self.emu_dir, self.emulator, 30)
        except RuntimeError as e:
            raise RuntimeError("%s: %s" % (e, self._tail("emulator.log")))

    def _tail(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return f.read()[-600:]
        except OSError:
            return ""

    def make_identity(self):
        d = os.path.join(self.dir, "identity")
        os.makedirs(os.path.join(d, "rom"))
        os.makedirs(self.root, exist_ok=True)
        with open(os.path.join(d, "rom", "config"), "w") as f:
            f.write('<config private_key="/etc/azure/private_key"'
                    ' certificate="/etc/azure/certificate" identity="/etc/azure/identity"'
                    ' common_name="bench-gateway"/>')
        subprocess.run([os.path.join(self.ctx.bin, "soft_identity"), "--rom-dir",
                        os.path.join(d, "rom"), "--report-dir", os.path.join(d, "report"),
                        "--root", self.root], check=True, capture_output=True, timeout=30)
        azure = os.path.join(self.root, "etc", "azure")
        self._emu("trust", os.path.join(azure, "certificate"))
        self._emu("ca-dir", os.path.join(azure, "root_ca_certificates"))

    def write_config(self):
        os.makedirs(self.roms, exist_ok=True)
        samples = os.path.join(self.ctx.source, "run", "gateway")
        for name in os.listdir(samples) if os.path.isdir(samples) else []:
            shutil.copy(os.path.join(samples, name), self.roms)
        if not os.path.exists(os.path.join(self.roms, "agent_config.xml")):
            with open(os.path.join(self.roms, "agent_config.xml"), "w") as f:
                f.write('<config arch="x86_64" iot_hub_hostname="%s" iot_dps_id_scope="0ne00BENCH"/>'
                        % HUB_HOST)
        with open(os.path.join(self.roms, "dynamic_deploy.xml"), "w") as f:
            f.write('<config prio_levels="2"><parent-provides/></config>\n')
        with open(os.path.join(self.dir, "hosts"), "w") as f:
            f.write(self._emu("hosts"))
        roms = [("agent_config", "agent_config.xml"), ("dynamic_deploy", "dynamic_deploy.xml")]
        for label in ("version", "kvo_installer", "management_deploy_config", "platform_state",
                      "management_state", "dynamic_state", "dynamic_certificates", "lte_state"):
            if os.path.exists(os.path.join(self.roms, label + ".xml")):
                roms.append((label, label + ".xml"))
        if os.path.exists(os.path.join(self.roms, "lastboot")):
            roms.append(("lastboot", "lastboot"))
        if not os.path.exists(os.path.join(self.roms, "lte_state.xml")):
            self.set_rom("lte_state.xml", '<lte_state connected="yes" rssi="-70"/>')
            roms.append(("lte_state", "lte_state.xml"))
        rom_lines = "\n".join('\t\t<rom label="%s" file="%s"/>' % (l, os.path.join(self.roms, f))
                              for l, f in roms)
        config = """<config state="%(state)s" bin="%(bin)s">
	<start name="agent" binary="cloud_agent" root="device" hosts="%(hosts)s">
%(roms)s
		<rom label="identity"    state="root/device/etc/azure/identity"/>
		<rom label="certificate" state="root/device/etc/azure/certificate"/>
		<rom label="private_key" state="root/device/etc/azure/private_key"/>
	</start>
%(others)s</config>
""" % {"others": WHOLE_GATEWAY if self.whole else "","state": self.state, "bin": self.ctx.bin, "hosts": os.path.join(self.dir, "hosts"),
       "roms": rom_lines}
        self.config = os.path.join(self.dir, "bench.config")
        with open(self.config, "w") as f:
            f.write(config)

    def set_rom(self, name, text):
        """Atomically, as the device's components publish their reports."""
        gateway_harness.write_atomically(os.path.join(self.roms, name), text)

    # -- the agent

    def start_agent(self):
        """Starts init; returns the seconds until "entering loop state"."""
        with self.lines_lock:
            self.lines = []
        self.loop_event = threading.Event()
        start = time.perf_counter()
        self.init = subprocess.Popen([os.path.join(self.ctx.bin, "init"), self.config],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, bufsize=1,
                                     start_new_session=True)
        self.reader = threading.Thread(target=self._read_log, args=(self.init,), daemon=True)
        self.reader.start()
        if not self.loop_event.wait(30):
            raise RuntimeError("agent did not enter the loop state: " + self.log_tail())
        elapsed = self.loop_time - start
        self.agent_pid = self._agent_pid()
        return elapsed

    def _read_log(self, process):
        for line in process.stderr:
            now = time.perf_counter()
            with self.lines_lock:
                self.lines.append((now, line.rstrip("\n")))
            if "entering loop state" in line and not self.loop_event.is_set():
                self.loop_time = now
                self.loop_event.set()

    def log_tail(self):
        with self.lines_lock:
            return " | ".join(l for _, l in self.lines[-8:])

    def _agent_pid(self):
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % pid) as f:
                    stat = f.read()
                with open("/proc/%s/comm" % pid) as f:
                    comm = f.read().strip()
            except OSError:
                continue
            if comm == "cloud_agent" and int(stat.rsplit(")", 1)[1].split()[1]) == self.init.pid:
                return int(pid)
        raise RuntimeError("no cloud_agent below init")

    def stop_agent(self):
        gateway_harness.stop_process(self.init, 10)
        self.init = None

    def close(self):
        self.stop_agent()
        gateway_harness.stop_process(self.emulator, 15)

    # -- hub side

    def invoke(self, method, payload, timeout=30):
        return control.request(self.emu_dir, socket_timeout=timeout + 10, command="invoke",
                               method=method, payload=payload, timeout=timeout)

    def patch_desired(self, document):
        return control.request(self.emu_dir, command="set_desired", document=document,
                               replace=False)

    def records(self, name):
        return gateway_harness.read_jsonl(os.path.join(self.emu_dir, name + ".jsonl"))


# ---------------------------------------------------------------- figures

@contextlib.contextmanager
def standalone_gateway(bin_dir, nagle=False):
    """The bench's gateway for the tools beside bench.py: emulator, identity and
    configuration ready, the agent not started; everything removed afterwards."""
    source = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
    with tempfile.TemporaryDirectory(prefix="gw_bench-") as work:
        gw = Gateway(types.SimpleNamespace(work=work, source=source, bin=bin_dir), nagle=nagle)
        try:
            gw.start_emulator()
            gw.make_identity()
            gw.write_config()
            yield gw
        finally:
            gw.close()


def _wait_for(predicate, timeout, step=0.0005):
    deadline = time.perf_counter() + timeout
    while time.perf_counter() < deadline:
        v = predicate()
        if v:
            return v
        time.sleep(step)
    return None


def fig_start(gw, ctx):
    runs = 1 if ctx.quick else 5
    times = []
    for i in range(runs):
        if i:
            gw.stop_agent()
        times.append(gw.start_agent())
    t = median(times)
    return Row("start to \"entering loop state\"" + _mode(gw), "%.2f s (runs: %s)"
               % (t, ", ".join("%.2f" % x for x in times)), "<= 1.6 s", ok=t <= 1.6,
               note="bound by the 200 ms state step: 6 transitions from CONNECT_DPS to LOOP "
                    "are taken at 200 ms ticks, so at least 1.2 s plus connection set-up")


def _wakeups(pid):
    st = proc_status(pid)
    return int(st["voluntary_ctxt_switches"]) + int(st["nonvoluntary_ctxt_switches"])


def _start_floor(gw, seconds):
    """bench/idle_floor beside the agent (its TLS peer is a thread of its own)."""
    binary = os.path.join(gw.ctx.bin, "idle_floor")
    if not os.path.exists(binary):
        return None
    azure = os.path.join(gw.root, "etc", "azure")
    return subprocess.Popen([binary, os.path.join(azure, "certificate"),
                             os.path.join(azure, "private_key"), str(seconds)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def _floor_result(floor):
    """CPU seconds and wake-ups of the finished floor program, None if it failed."""
    if floor is None:
        return None
    _, status, usage = os.wait4(floor.pid, 0)
    floor.returncode = os.waitstatus_to_exitcode(status)
    floor.stdout.close()
    floor.stderr.close()
    if floor.returncode:
        return None
    return usage.ru_utime + usage.ru_stime, usage.ru_nvcsw + usage.ru_nivcsw


def run_tls_floor(gw, binary, settle, measure):
    """bench/tls_floor (or tls_floor_cxx) holding a TLS connection to the emulator's hub broker
    with the device's identity: measure(pid) once it has been connected for 'settle' seconds."""
    azure = os.path.join(gw.root, "etc", "azure")
    floor = subprocess.Popen([os.path.join(gw.ctx.bin, binary), gw.address, str(gw.ports["hub"]),
                              HUB_HOST, os.path.join(azure, "root_ca_certificates"),
                              os.path.join(azure, "certificate"), os.path.join(azure, "private_key"),
                              str(int(settle) + 30)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = floor.stdout.readline()          # "connected" once the handshake is done
        if not line.startswith("connected"):
            raise RuntimeError("%s: %s" % (binary, floor.stderr.read()[-300:]))
        time.sleep(settle)
        os.sync()       # a freshly linked binary's pages count as dirty until written back
        return measure(floor.pid)
    finally:
        floor.kill()
        floor.wait()
        floor.stdout.close()
        floor.stderr.close()


def fig_idle(gw, ctx):
    window = 3 if ctx.quick else 60
    pid = gw.agent_pid
    floor = _start_floor(gw, window)
    time.sleep(0.3)                     # its TLS handshake done
    c0, w0, t0 = cpu_ns(pid) / 1e9, _wakeups(pid), time.perf_counter()
    time.sleep(window)
    c1, w1, t1 = cpu_ns(pid) / 1e9, _wakeups(pid), time.perf_counter()
    st = proc_status(pid)
    hwm, rss = kb(st, "VmHWM"), kb(st, "VmRSS")
    cpu = 100.0 * (c1 - c0) / (t1 - t0)
    floor_cpu = _floor_result(floor)
    baseline = ratio = ""
    ok = None
    if floor_cpu:
        f = 100.0 * floor_cpu[0] / window
        baseline = "idle_floor %.2f %% (%.0f wake-ups/s)" % (f, floor_cpu[1] / window)
        ratio = "%.2f" % (cpu / f) if f > 0 else ""
        ok = f > 0 and cpu / f <= 1.2
    return [_memory_row(gw, ctx, hwm, rss, window),
            Row("idle CPU in LOOP", "%.2f %% of one core (%.2f CPU s in %.0f s, %.0f wake-ups/s)"
                % (cpu, c1 - c0, t1 - t0, (w1 - w0) / (t1 - t0)), "<= 1.2x the floor",
                baseline=baseline, ratio=ratio, ok=ok,
                note="the hub client's 10 ms run timer; the 200 ms state step and the 1 s twin "
                     "timer expire on its grid. Floor: bench/idle_floor.c, the same wake-up "
                     "work in C (timerfd, epoll, one zero-timeout select of a TLS socket "
                     "on loopback), run at the same time")]


def _memory_row(gw, ctx, hwm, rss, window):
    """VmRSS beside the floor: a TLS client at the same broker doing nothing else."""
    floors, baseline, ratio = {}, "", ""
    try:
        for binary in ("tls_floor_cxx", "tls_floor"):
            floors[binary] = run_tls_floor(gw, binary, 1 if ctx.quick else 5,
                                           lambda pid: kb(proc_status(pid), "VmRSS"))
    except (RuntimeError, OSError) as e:
        baseline = "floor n/a (%s)" % str(e)[:200]
    if "tls_floor_cxx" in floors:
        baseline = "TLS client with the C++ runtime (tls_floor_cxx) %.2f MB" % (
            floors["tls_floor_cxx"] / 1024)
        if "tls_floor" in floors:
            baseline += ", in C (tls_floor) %.2f MB" % (floors["tls_floor"] / 1024)
        ratio = "%.2f" % (rss / floors["tls_floor_cxx"])
    return Row("cloud_agent resident memory in LOOP", "VmRSS %.2f MB after %d s (VmHWM %.2f MB)"
               % (rss / 1024, window, hwm / 1024), "VmRSS <= 7 MB (0.10x the Node SDK's 69.9 MB)",
               baseline=baseline, ratio=ratio, ok=rss <= 7 * 1024,
               note="VmRSS counts the shared library pages the process maps (64 KB around each "
                    "page touched); the floor holds a TLS 1.2 connection with the device's "
                    "certificate at the same broker and does nothing else. Per mapping: "
                    "bench/rss_mappings.py --gateway --floor")


def _children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def _alone_kb(pids):
    """Private pages of all, plus the shared pages of each file counted once (largest)."""
    private, shared = 0, {}
    for pid in pids:
        for name, f in smaps_by_mapping(pid).items():
            private += f.get("Private_Clean", 0) + f.get("Private_Dirty", 0)
            pages = f.get("Shared_Clean", 0) + f.get("Shared_Dirty", 0)
            if name == "[anon]":
                private += pages                # shared anonymous: count it
            else:
                shared[name] = max(shared.get(name, 0), pages)
    return private + sum(shared.values())


def fig_memory(gw, ctx):
    """Pss and private dirty memory of each process of the gateway, and of all of them."""
    time.sleep(2 if ctx.quick else 10)        # settled in LOOP
    # a freshly linked program's pages are dirty in the page cache until written back,
    # and smaps counts them as private dirty of the one process mapping them
    os.sync()
    procs = [("init", gw.init.pid)]
    for pid in _children(gw.init.pid):
        with open("/proc/%d/comm" % pid) as f:
            procs.append((f.read().strip(), pid))
    rows, total_pss, total_dirty = [], 0, 0
    parts = []
    for name, pid in procs:
        m = smaps_rollup(pid)
        dirty = m.get("Private_Dirty", 0)
        total_pss += m.get("Pss", 0)
        total_dirty += dirty
        parts.append("%s %.2f/%.2f" % (name, m.get("Pss", 0) / 1024, dirty / 1024))
        if name == "cloud_agent":
            heap = smaps_by_mapping(pid).get("[heap]", {}).get("Private_Dirty", 0)
            rows.append(Row("cloud_agent Pss and private dirty in LOOP",
                            "Pss %.2f MB, private dirty %.2f MB (heap %.2f MB), VmRSS %.2f MB"
                            % (m["Pss"] / 1024, dirty / 1024, heap / 1024, m["Rss"] / 1024),
                            "private dirty <= 1.5 MB", ok=dirty <= 1.5 * 1024))
    alone = _alone_kb([pid for _, pid in procs])
    rows.append(Row("whole gateway Pss in LOOP (%d processes)" % len(procs),
                    "Pss %.2f MB on this machine, %.2f MB as its own only sharer; private dirty "
                    "%.2f MB; per process Pss/private dirty MB: %s"
                    % (total_pss / 1024, alone / 1024, total_dirty / 1024, ", ".join(parts)),
                    "Pss <= 7 MB", ok=total_pss <= 7 * 1024,
                    note="init, cloud_agent, report_merger, board_inventory and the depot "
                         "stand-in as in run/gateway.config (the identity made beforehand); "
                         "/proc/<pid>/smaps_rollup. Pss divides shared library pages among all "
                         "processes of the machine that map them, so it moves with the other "
                         "work here; 'as its own only sharer' counts private pages and each "
                         "file's shared pages once: the gateway's Pss where no other process "
                         "maps its libraries"))
    return rows


def cpu_ns(pid):
    """CPU time of the process in ns (schedstat: finer than the 10 ms ticks of stat)."""
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


def _timed_patches(gw, path, documents, timeout=60, pause=0.05, cpu=True):
    """Patches one after the other, each until 'path' is rewritten: the seconds of each,
    the agent's CPU s per patch (None without 'cpu')."""
    times, c0 = [], cpu_ns(gw.agent_pid) if cpu else 0
    for doc in documents:
        before = _report_stamp(path)
        start = time.perf_counter()
        gw.patch_desired(doc)
        if not _wait_for(lambda: _report_stamp(path) != before, timeout):
            raise Not_available("no rewrite of %s within %g s after a patch"
                                % (os.path.basename(path), timeout))
        times.append(time.perf_counter() - start)
        time.sleep(pause)
    return times, (cpu_ns(gw.agent_pid) - c0) / 1e9 / len(documents) if cpu else None


def _deploy_list(n, generation):
    return {"dynamic": {"deploy": [{"start": {"name": "app_%d" % i,
                                              "pkg": "bench/pkg/app_%d/%d" % (i, generation),
                                              "version": "%d.%d" % (generation, i)}}
                                   for i in range(n)]}}


def fig_curves(gw, ctx):
    """How cost grows with work: one row per point of each curve."""
    runs = 2 if ctx.quick else 10
    rows = []
    deploy = os.path.join(gw.state, "report", "agent", "dynamic_deploy")
    for n in ((10, 100) if ctx.quick else (10, 100, 1000)):
        times, cpu = _timed_patches(gw, deploy, [_deploy_list(n, g) for g in range(runs)])
        p50 = percentile(times, 50)
        try:
            with open(os.path.join(gw.state, "report", "agent", "installation")) as f:
                size = len(f.read())
        except OSError:
            size = 0
        rows.append(Row("curve: deploy list of %d entries to dynamic_deploy" % n,
                        "p50 %.1f ms, agent CPU %.2f ms per patch (installation report %d bytes)"
                        % (p50 * 1000, cpu * 1000, size), "",
                        note="no depot installs here, so dynamic_deploy keeps its base and the "
                             "entries go to the installation report"))
    config = os.path.join(gw.state, "report", "agent", "nic_router_config")
    for kb_ in (1, 8, 32):
        docs = []
        for g in range(runs):
            d = _router_config(kb_ * 1024)
            d["generation"] = str(g)
            docs.append({"nic_router_config": d})
        times, cpu = _timed_patches(gw, config, docs)
        p50 = percentile(times, 50)
        rows.append(Row("curve: desired document of %d KB to nic_router_config" % kb_,
                        "p50 %.1f ms, agent CPU %.2f ms per patch" % (p50 * 1000, cpu * 1000), ""))
    # telemetry: bursts of ROM changes, messages per CPU second of the agent
    for n in ((50,) if ctx.quick else (100, 1000)):
        have = len(gw.records("telemetry"))
        c0, start = cpu_ns(gw.agent_pid), time.time()
        for i in range(n):
            gw.set_rom("lte_state.xml", '<lte_state connected="yes" seq="c%d-%d"/>' % (n, i))
        last = '"c%d-%d"' % (n, n - 1)
        _wait_for(lambda: any(json.dumps(r.get("payload")).find(last) >= 0
                              for r in gw.records("telemetry")[-3:]), 30, 0.01)
        time.sleep(0.2)
        cpu = (cpu_ns(gw.agent_pid) - c0) / 1e9
        sent = len(gw.records("telemetry")) - have
        rows.append(Row("curve: burst of %d ROM changes to telemetry" % n,
                        "%d messages in %.2f s, agent CPU %.1f ms: %.0f messages per CPU second"
                        % (sent, time.time() - start, cpu * 1000, sent / cpu if cpu else 0), ""))
    # uploads: the file is removed after each size, the blob is deleted by the emulator's dir
    for mb in ((1,) if ctx.quick else (1, 100, 1024)):
        path = _make_log(gw, mb)
        c0 = cpu_ns(gw.agent_pid)
        answer, took, growth = _agent_upload(gw)
        cpu = (cpu_ns(gw.agent_pid) - c0) / 1e9
        os.remove(path)
        _remove_blobs(gw)
        if not 200 <= answer.get("status", 0) < 300:
            rows.append(Row("curve: upload of %d MB" % mb, "n/a (answer %s)" % answer.get("status"), ""))
            continue
        rows.append(Row("curve: upload of %d MB" % mb,
                        "%.0f MB/s (%.2f s), agent CPU %.2f s, RssAnon growth %.2f MB"
                        % (mb * 1.048576 / took, took, cpu, growth[1]), ""))
    return rows


def _remove_blobs(gw):
    """Uploaded blobs take disk space: the curves remove them as they go."""
    for top, _, files in os.walk(gw.emu_dir):
        if os.path.basename(top) == "blobs" or "/blobs" in top:
            for f in files:
                os.remove(os.path.join(top, f))


def figures_curves(ctx):
    """Cost curves: deploy lists, desired documents, telemetry bursts, uploads."""
    return figures(ctx, default=("curves",))


def figures_whole(ctx):
    """The whole gateway's memory: every long-running component of run/gateway.config."""
    return figures(ctx, whole=True, default=("memory",))


def _report_stamp(path):
    try:
        st = os.stat(path)
        return (st.st_ino, st.st_mtime_ns)
    except OSError:
        return None


def _reference_patches(gw, documents):
    """The patches taken by the QoS 0 reference device, agent stopped meanwhile: seconds of
    each to its rewritten file, None without paho."""
    try:
        import paho.mqtt.client  # noqa: F401
    except ImportError:
        return None
    path = os.path.join(gw.dir, "reference_patch")
    gw.stop_agent()
    try:
        client = reference_device.connect(gw, HUB_HOST, 0, patch_path=path)
        try:
            return _timed_patches(gw, path, documents, timeout=5, pause=0.02, cpu=False)[0]
        finally:
            client.loop_stop()
            client.disconnect()
    except Not_available:
        return None
    finally:
        gw.start_agent()


def fig_patch(gw, ctx):
    n = 5 if ctx.quick else 100
    path = os.path.join(gw.state, "report", "agent", "dynamic_deploy")
    documents = [{"dynamic": {"deploy": [{"start": {
        "name": "bench", "pkg": "bench/pkg/app/%d" % i, "version": str(i)}}]}} for i in range(n)]
    latencies, _ = _timed_patches(gw, path, documents, timeout=5, pause=0.02)
    p50, p99 = percentile(latencies, 50) * 1000, percentile(latencies, 99) * 1000
    reference = _reference_patches(gw, documents)
    r50, r99 = ((percentile(reference, 50) * 1000, percentile(reference, 99) * 1000)
                if reference else (None, None))
    # on a hub with Nagle, the tail is judged against the device on the same hub
    ok = p50 <= 5.5 and p99 <= 60
    target = "p50 <= 5.5 ms, p99 <= 60 ms"
    if gw.nagle:
        ok = ok and (r99 is None or round(p99, 1) <= round(r99, 1))
        target += " and <= the QoS 0 device's p99"
    return Row("desired patch to rewritten dynamic_deploy" + _mode(gw), "p50 %.1f ms, p99 %.1f ms (%d patches)"
               % (p50, p99, n), target,
               baseline="QoS 0 device p50 %.1f ms, p99 %.1f ms" % (r50, r99) if reference else "",
               ratio="%.2f" % (p99 / r99) if reference else "", ok=ok,
               note="includes the emulator's control socket and publication; the agent reads "
                    "the patch when it reaches its socket. Target: 5x the 1.1 ms of the hub "
                    "vendor's Node.js device SDK measured in the field. Baseline: the same "
                    "patches taken by a paho client with the device's identity that rewrites "
                    "a file and reports each patch at QoS 0 (bench/reference_device.py); "
                    "ratio of the p99s")


# how test_echo calls follow each other: name, calls (full, quick), pause
ECHO_PACINGS = (
    # at random phases of the agent's 10 ms poll
    ("", (200, 5), lambda: random.uniform(0.015, 0.035)),
    ("one call 300 ms after the last", (100, 5), lambda: 0.3),
    ("back to back", (200, 5), lambda: 0),
)


def _echo_calls(gw, n, pause):
    latencies = []
    for i in range(n):
        start = time.perf_counter()
        answer = gw.invoke("test_echo", {"message": "bench %d" % i}, timeout=5)
        latencies.append(time.perf_counter() - start)
        if answer.get("status") != 200:
            raise Not_available("test_echo answered %s" % answer.get("status"))
        time.sleep(pause())
    return latencies


def _reference_round_trips(gw, ctx, qos):
    """Each pacing's calls answered by a reference device at 'qos', agent stopped meanwhile."""
    try:
        import paho.mqtt.client  # noqa: F401
    except ImportError:
        return None
    gw.stop_agent()
    try:
        client = reference_device.connect(gw, HUB_HOST, qos)
        try:
            return [_echo_calls(gw, counts[ctx.quick], pause) for _, counts, pause in ECHO_PACINGS]
        finally:
            client.loop_stop()
            client.disconnect()
    except Not_available:
        return None
    finally:
        gw.start_agent()


def fig_echo(gw, ctx):
    agent = [_echo_calls(gw, counts[ctx.quick], pause) for _, counts, pause in ECHO_PACINGS]
    qos0, qos1 = (_reference_round_trips(gw, ctx, qos) for qos in (0, 1))
    rows = []
    for i, (pacing, _, _) in enumerate(ECHO_PACINGS):
        p50, p90, p99 = (percentile(agent[i], p) * 1000 for p in (50, 90, 99))
        refs = [(qos, percentile(r[i], 50) * 1000, percentile(r[i], 90) * 1000)
                for qos, r in ((0, qos0), (1, qos1)) if r]
        baseline = "; ".join("QoS %d device p50 %.1f ms, p90 %.1f ms" % r for r in refs)
        h50 = percentile(qos0[i], 50) * 1000 if qos0 else None
        ratio = "%.2f" % (p50 / h50) if h50 else ""
        # on a hub with Nagle its own stalls, as a device answering at QoS 0
        # sees them; judged at the ratio's shown precision
        target = "p50 <= 1.0x the QoS 0 device on the same hub"
        ok = round(p50 / h50, 2) <= 1.0 if h50 else None
        name = "direct method round trip (test_echo)%s%s" % (", " + pacing if pacing else "",
                                                               _mode(gw))
        rows.append(Row(name, "p50 %.1f ms, p90 %.1f ms, p99 %.1f ms (%d calls)"
                        % (p50, p90, p99, len(agent[i])), target, baseline=baseline,
                        ratio=ratio, ok=ok,
                        note="timed at the emulator's control socket: request publication, the "
                             "agent reading it when it reaches its socket, the answer (QoS 0, "
                             "sent within the same loop step); baseline: the same calls answered "
                             "at once by paho clients with the device's identity "
                             "(bench/reference_device.py)"))
    return rows


def _mode(gw):
    return ", hub with Nagle" if gw.nagle else ""


def fig_telemetry(gw, ctx):
    n = 50 if ctx.quick else 1000
    before = len(gw.records("telemetry"))

    def lte_messages():
        return [r for r in gw.records("telemetry")[before:]
                if isinstance(r.get("payload"), dict) and r["payload"].get("type") == "lte"]

    # latency: paced changes, each awaited
    paced = 5 if ctx.quick else 100
    latencies = []
    for i in range(paced):
        have = len(lte_messages())
        start_wall, start = time.time(), time.perf_counter()
        gw.set_rom("lte_state.xml", '<lte_state connected="yes" rssi="-%d" seq="p%d"/>' % (50 + i % 40, i))
        got = _wait_for(lambda: len(lte_messages()) > have and lte_messages()[-1], 5, 0.001)
        if not got:
            raise Not_available("no lte telemetry within 5 s after a ROM change")
        latencies.append(got["time"] - start_wall)
        time.sleep(0.005)
    # throughput: a burst of changes
    have = len(lte_messages())
    start = time.time()
    for i in range(n):
        gw.set_rom("lte_state.xml", '<lte_state connected="yes" seq="b%d"/>' % i)
    last = '"b%d"' % (n - 1)
    _wait_for(lambda: any(json.dumps(m["payload"]).find(last) >= 0 for m in lte_messages()[-3:]),
              30, 0.01)
    burst = lte_messages()[have:]
    if not burst:
        raise Not_available("no telemetry for the burst")
    duration = burst[-1]["time"] - start
    rate = len(burst) / duration if duration > 0 else float("nan")
    p50 = percentile(latencies, 50) * 1000
    return Row("ROM change to telemetry message", "%.0f messages/s (%d changes in a burst gave %d "
               "messages in %.2f s), p50 %.1f ms (%d paced changes)"
               % (rate, n, len(burst), duration, p50, paced),
               ">= 500 messages/s, p50 <= 15 ms", ok=rate >= 500 and p50 <= 15,
               note="changes that arrive while the agent is busy coalesce into one ROM update "
                    "(inotify); only the newest content is sent")


def _router_config(size):
    """XML-shaped JSON of a router configuration, about 'size' bytes of text."""
    entries, total = [], 60
    i = 0
    while True:
        e = {"@type": "domain", "name": "domain_%d" % i,
             "interface": "10.%d.%d.1/24" % (i // 250 % 250, i % 250),
             "@content": [{"@type": "dhcp-server", "ip_first": "10.0.0.2",
                           "ip_last": "10.0.0.200", "dns_config_from": "uplink"},
                          {"@type": "tcp", "dst": "0.0.0.0/0",
                           "@content": [{"@type": "permit-any", "domain": "uplink"}]}]}
        n = len(json.dumps(e)) + 2
        if total + n > size:
            break
        entries.append(e)
        total += n
        i += 1
    return {"verbose": "no", "@content": entries}


def fig_large_docs(gw, ctx):
    """A desired nic_router_config of 32 KB and 1 MB, patch to rewritten report."""
    path = os.path.join(gw.state, "report", "agent", "nic_router_config")
    rows = []
    for size in ((32 * 1024,) if ctx.quick else (32 * 1024, 1024 * 1024)):
        runs = 1 if ctx.quick else 5
        times, cpu = [], []
        before = _report_stamp(path)
        gw.patch_desired({"nic_router_config": {"verbose": "no", "@content": []}})
        _wait_for(lambda: _report_stamp(path) != before, 10)
        time.sleep(0.5)
        rss_idle = kb(proc_status(gw.agent_pid), "VmRSS")
        peak = rss_idle
        for i in range(runs):
            doc = _router_config(size)
            doc["generation"] = str(i)     # each patch a change
            before = _report_stamp(path)
            c0 = cpu_seconds(gw.agent_pid)
            start = time.perf_counter()
            gw.patch_desired({"nic_router_config": doc})
            if not _wait_for(lambda: _report_stamp(path) != before, 60):
                raise Not_available("no nic_router_config report within 60 s")
            times.append(time.perf_counter() - start)
            peak = max(peak, kb(proc_status(gw.agent_pid), "VmRSS"))
            time.sleep(0.5)
            cpu.append(cpu_seconds(gw.agent_pid) - c0)
        with open(path) as f:
            report = len(f.read())
        # the twin keeps the desired document: "after" is with a small one again
        before = _report_stamp(path)
        gw.patch_desired({"nic_router_config": {"verbose": "no", "@content": []}})
        if not _wait_for(lambda: _report_stamp(path) != before, 60):
            raise Not_available("no nic_router_config report within 60 s")
        time.sleep(1)
        rss_after = kb(proc_status(gw.agent_pid), "VmRSS")
        growth = (rss_after - rss_idle) / 1024.0
        rows.append(Row("desired nic_router_config %d KB to published report" % (size // 1024),
                        "p50 %.1f ms (agent CPU %.0f ms per patch, %d bytes of XML); VmRSS %.1f -> "
                        "peak %.1f -> %.1f MB" % (median(times) * 1000, median(cpu) * 1000, report,
                                                   rss_idle / 1024, peak / 1024, rss_after / 1024),
                        "RSS back within 1 MB", ok=growth <= 1.0,
                        note="includes the emulator's JSON encoding and publication; CPU from "
                             "/proc (10 ms ticks); VmRSS with a small nic_router_config before "
                             "and after (the twin keeps the desired document); the time "
                             "against json-c: large_doc_bench"))
    return rows


def _dir_rss_watch(pid, stop, samples):
    """(VmRSS, RssAnon) in kB every 20 ms"""
    while not stop.is_set():
        try:
            status = proc_status(pid)
            samples.append((kb(status, "VmRSS"), kb(status, "RssAnon")))
        except OSError:
            return
        time.sleep(0.02)


def _make_log(gw, size_mb):
    log_dir = os.path.join(gw.root, "etc", "log")
    os.makedirs(log_dir, exist_ok=True)
    for name in os.listdir(log_dir):
        os.remove(os.path.join(log_dir, name))
    path = os.path.join(log_dir, "bench.log")
    chunk = (b"0123456789abcdef" * 4096)
    with open(path, "wb") as f:
        for _ in range(size_mb * 1024 * 1024 // len(chunk)):
            f.write(chunk)
    return path


def _agent_upload(gw):
    """answer, seconds, and growth in MB of VmRSS (with libcurl's libraries, mapped for the
    upload) and of RssAnon (the agent's own memory)"""
    status = proc_status(gw.agent_pid)
    idle = (kb(status, "VmRSS"), kb(status, "RssAnon"))
    samples, stop = [], threading.Event()
    watcher = threading.Thread(target=_dir_rss_watch, args=(gw.agent_pid, stop, samples))
    watcher.start()
    start = time.perf_counter()
    try:
        answer = gw.invoke("upload_log_files", {}, timeout=300)
    finally:
        stop.set()
        watcher.join()
    seconds = time.perf_counter() - start
    return answer, seconds, tuple((max([idle[i]] + [x[i] for x in samples]) - idle[i]) / 1024.0
                                  for i in (0, 1))


def _curl_upload(gw, path):
    """The agent's three requests with the curl CLI: SAS URI, PUT of the file, notification."""
    azure = os.path.join(gw.root, "etc", "azure")
    with open(os.path.join(azure, "identity"), "rb") as f:
        device = f.read().rstrip(b"\0").decode()
    common = ["curl", "-sS", "--fail", "--cacert", os.path.join(gw.emu_dir, "pki", "ca.pem"),
              "--cert", os.path.join(azure, "certificate"),
              "--key", os.path.join(azure, "private_key"),
              "--connect-to", "%s:443:%s:%d" % (HUB_HOST, gw.address, gw.ports["https"]),
              "--connect-to", "%s:443:%s:%d" % (BLOB_HOST, gw.address, gw.ports["https"])]
    files = "https://%s/devices/%s/files" % (HUB_HOST, device)

    def run(args):
        r = subprocess.run(common + args, capture_output=True, timeout=600)
        if r.returncode:
            raise RuntimeError("curl failed: %s" % r.stderr.decode(errors="replace")[-200:])
        return r.stdout

    start = time.perf_counter()
    sas = json.loads(run(["-H", "Content-Type: application/json",
                          "-d", json.dumps({"blobName": "curl.log"}),
                          files + "?api-version=2020-03-13"]))
    url = "https://%s/%s/%s%s" % (sas["hostName"], sas["containerName"], sas["blobName"],
                                  sas["sasToken"])
    run(["-H", "x-ms-blob-type: BlockBlob", "-T", path, url, "-o", "/dev/null"])
    run(["-H", "Content-Type: application/json", "-d", json.dumps({
            "correlationId": sas["correlationId"], "isSuccess": True, "statusCode": 201,
            "statusDescription": "File uploaded successfully"}),
         files + "/notifications/?api-version=2020-03-13"])
    return time.perf_counter() - start


def fig_upload(gw, ctx):
    note = ("both do the SAS request, the PUT and the notification; the agent's time also "
            "holds the method's round trip through the emulator")
    size_mb = 8 if ctx.quick else 200
    path = _make_log(gw, size_mb)
    answer, ours, growth = _agent_upload(gw)
    if not 200 <= answer.get("status", 0) < 300 and size_mb > 60:
        # the emulator refuses bodies above 64 MiB: measure the largest size it takes
        note += "; the emulator refused %d MB (answer %s), so measured with 60 MB" % (
            size_mb, answer.get("status"))
        size_mb = 60
        path = _make_log(gw, size_mb)
        answer, ours, growth = _agent_upload(gw)
    if not 200 <= answer.get("status", 0) < 300:
        raise Not_available("upload_log_files answered %s %s" % (answer.get("status"),
                                                                 answer.get("payload")))
    size = os.path.getsize(path)
    theirs = _curl_upload(gw, path)
    os.remove(path)
    a, b = size / ours / 1e6, size / theirs / 1e6
    return Row("%d MB log upload" % size_mb,
               "%.0f MB/s; agent RssAnon growth %.2f MB, VmRSS growth %.2f MB" % (a, growth[1], growth[0]),
               "ratio >= 0.9; growth <= 2 MB",
               baseline="curl CLI, same three requests: %.0f MB/s" % b, ratio="%.2f" % (a / b),
               ok=a / b >= 0.9 and growth[1] <= 2,
               note=note + "; growth is judged by RssAnon: VmRSS also counts the pages of libcurl's "
                           "libraries, which the agent maps only while it uploads")


def figures_nagle(ctx):
    """The latency figures again, on a hub whose brokers keep Nagle's algorithm on."""
    return figures(ctx, nagle=True, default=("echo", "patch"))


def figures(ctx, nagle=False, whole=False, default=None):
    try:
        gw = Gateway(ctx, nagle, whole)
    except Not_available as e:
        return [Row("cloud_agent figures", "n/a (%s)" % e, "")]
    rows = []
    try:
        try:
            gw.start_emulator()
        except RuntimeError:
            # someone outside the lock scheme took the address: once more on others
            gateway_harness.stop_process(gw.emulator, 15)
            gw.address = free_address([8883, 8443], int(gw.dps_address.rsplit(".", 1)[1]))
            gw.dps_address = free_address([8883], int(gw.address.rsplit(".", 1)[1]))
            gw.start_emulator()
        gw.make_identity()
        gw.write_config()
        try:
            rows.append(fig_start(gw, ctx))
        except (Not_available, RuntimeError) as e:
            return [Row("cloud_agent figures", "n/a (%s)" % e, "")]
        # the start figure also starts the agent, so it always runs
        wanted = getattr(ctx, "figures", None) or default
        if not wanted or "idle" in wanted:
            rows += fig_idle(gw, ctx)
        for fn, name in ((fig_memory, "memory of the gateway"),
                         (fig_patch, "desired patch to rewritten dynamic_deploy"),
                         (fig_large_docs, "large desired documents"),
                         (fig_echo, "direct method round trip (test_echo)"),
                         (fig_telemetry, "ROM change to telemetry message"),
                         (fig_upload, "log upload"),
                         (fig_curves, "cost curves")):
            if wanted and fn.__name__[len("fig_"):] not in wanted:
                continue
            if (fn is fig_memory) != gw.whole:     # the whole gateway only for memory
                continue
            if fn is fig_curves and not (wanted and "curves" in wanted):
                continue                            # long: only when asked
            print("[bench]   %s ..." % name, file=sys.stderr, flush=True)
            try:
                row = fn(gw, ctx)
                rows += row if isinstance(row, list) else [row]
            except Not_available as e:
                rows.append(Row(name, "n/a (%s)" % e, ""))
            except (RuntimeError, subprocess.CalledProcessError, OSError, ValueError, KeyError) as e:
                rows.append(Row(name, "n/a (%s: %s)" % (type(e).__name__, str(e)[:200]), ""))
    finally:
        gw.close()
    return rows
