#!/usr/bin/python3
"""
Benchmarks of the gateway: footprint, latency and throughput beside their
targets, with a baseline where one runs beside the figure.

    bench/run.sh [--quick] [--build DIR] [--only NAME,...] [--markdown FILE]

Every figure is measured on this machine, several runs each (medians);
--quick runs each once with small counts and exists so that CI can check
that the harness works (--check: exit 1 when a figure that could be
measured failed to be). Figures whose prerequisites are missing print
"n/a (<reason>)".
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

import gateway   # noqa: E402  the agent-on-emulator figures
import metered   # noqa: E402  bytes each way on a metered link
from benchlib import Not_available, Row, median, run_timed, key_values   # noqa: E402

SOURCE = os.path.realpath(os.path.join(os.path.dirname(os.path.realpath(__file__)), ".."))


# ---------------------------------------------------------------- merger

def fig_merger(ctx):
    binary = os.path.join(ctx.bin, "merger_bench")
    if not os.path.exists(binary):
        raise Not_available("merger_bench not built")
    runs = 10 if ctx.quick else 100
    results = []
    for _ in range(ctx.repeat):
        out = subprocess.run([binary, "--clients", "100", "--size", "4096", "--runs", str(runs)],
                             check=True, capture_output=True, text=True).stdout
        results.append(key_values(out))
    regen = median([float(r["regen_us"]) for r in results])
    copy = median([float(r["copy_us"]) for r in results])
    submit = median([float(r["submit_us"]) for r in results])
    ratio = regen / copy
    return [Row("merged report regeneration, 100 clients x 4 KiB",
                "%.0f us per regeneration (%s bytes); submit to published %.0f us"
                % (regen, results[0]["merged_bytes"], submit),
                "ratio <= 5", baseline="memcpy %.1f us" % copy, ratio="%.1f" % ratio,
                ok=ratio <= 5)]


# ---------------------------------------------------------------- large documents

def fig_large_doc(ctx):
    binary = os.path.join(ctx.bin, "large_doc_bench")
    if not os.path.exists(binary):
        raise Not_available("large_doc_bench not built")
    rows = []
    for size in (32 * 1024, 1024 * 1024):
        runs = 2 if ctx.quick else 10
        results = [key_values(subprocess.run(
            [binary, "--size", str(size), "--runs", str(runs)],
            check=True, capture_output=True, text=True).stdout) for _ in range(ctx.repeat)]
        gen = median([float(r["generate_us"]) for r in results])
        patch = median([float(r["patch_us"]) for r in results])
        ser = median([float(r["serialise_us"]) for r in results])
        rows.append(Row("config report from %d KB of JSON" % (size // 1024),
                        "generate %.0f us, with parse and release %.0f us (%s bytes of XML, "
                        "buffer %s)" % (gen, patch, results[0]["report_bytes"],
                                        results[0]["buffer_bytes"]),
                        "ratio <= 3", baseline="json-c serialise %.0f us" % ser,
                        ratio="%.2f (with parse %.2f)" % (gen / ser, patch / ser),
                        ok=gen / ser <= 3,
                        note="JSON::Object::xml through an expanding reporter on the test back "
                             "end; with parse: the payload parsed by json-c first and the "
                             "object released after, as the MQTT client does"))
    return rows


# ---------------------------------------------------------------- soft identity

SOFT_CONFIG = ('<config private_key="/etc/azure/private_key" certificate="/etc/azure/certificate"'
               ' identity="/etc/azure/identity" common_name="bench-device"/>')


def soft_identity_once(binary, work):
    d = tempfile.mkdtemp(dir=work)
    os.makedirs(os.path.join(d, "rom"))
    os.makedirs(os.path.join(d, "root"))
    with open(os.path.join(d, "rom", "config"), "w") as f:
        f.write(SOFT_CONFIG)
    t = run_timed([binary, "--rom-dir", os.path.join(d, "rom"), "--report-dir",
                   os.path.join(d, "report"), "--root", os.path.join(d, "root")])
    if not os.path.getsize(os.path.join(d, "root", "etc", "azure", "certificate")):
        raise RuntimeError("soft_identity wrote no certificate")
    shutil.rmtree(d)
    return t


def openssl_once(work):
    """The same work with the openssl CLI: key, request signed, certificate signed from it."""
    d = tempfile.mkdtemp(dir=work)
    key, csr, cert = (os.path.join(d, n) for n in ("private_key", "request", "certificate"))
    # same key (secp521r1, named curve), SHA-256, one year, no extensions
    t = run_timed(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:secp521r1", "-pkeyopt", "ec_param_enc:named_curve",
                   "-nodes", "-sha256", "-subj", "/CN=bench-device", "-config", "/dev/null",
                   "-keyout", key, "-out", csr])
    t += run_timed(["openssl", "x509", "-req", "-in", csr, "-key", key, "-sha256",
                    "-days", "365", "-out", cert])
    shutil.rmtree(d)
    return t


def fig_soft_identity(ctx):
    binary = os.path.join(ctx.bin, "soft_identity")
    if not os.path.exists(binary):
        raise Not_available("soft_identity not built")
    if not shutil.which("openssl"):
        raise Not_available("no openssl command")
    runs = 1 if ctx.quick else 15
    ours, theirs = [], []
    for _ in range(runs):                        # interleaved: drift hits both alike
        ours.append(soft_identity_once(binary, ctx.work))
        theirs.append(openssl_once(ctx.work))
    a, b = median(ours), median(theirs)
    return [Row("soft_identity full generation", "%.1f ms" % (a * 1000), "ratio <= 1.0",
                baseline="openssl req -new + x509 -req %.1f ms" % (b * 1000),
                ratio="%.2f" % (a / b), ok=a / b <= 1.0,
                note="both: one P-521 key, a signed request, a certificate signed from it "
                     "(two signatures); openssl as two commands, interleaved runs, medians")]


# ---------------------------------------------------------------- table

FIGURES = [
    ("gateway", gateway.figures),
    ("gateway_nagle", gateway.figures_nagle),
    ("gateway_whole", gateway.figures_whole),
    ("curves", gateway.figures_curves),
    ("metered", metered.figures),
    ("merger", fig_merger),
    ("large_docs", fig_large_doc),
    ("soft_identity", fig_soft_identity),
]


def table(rows):
    head = ["figure", "measured", "baseline", "ratio", "target", "verdict"]
    cells = [[r.name, r.measured, r.baseline, r.ratio, r.target, r.verdict] for r in rows]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines += ["| " + " | ".join(c) + " |" for c in cells]
    notes = [" - %s: %s" % (r.name, r.note) for r in rows if r.note]
    return "\n".join(lines + ([""] + notes if notes else []))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--quick", action="store_true", help="each figure once, small counts")
    p.add_argument("--build", default=os.path.join(SOURCE, "build"), help="build directory")
    p.add_argument("--only", default="", help="comma-separated groups: " +
                   ", ".join(n for n, _ in FIGURES))
    p.add_argument("--figures", default="",
                   help="comma-separated figures of the gateway group (start always runs): "
                        "idle, memory, patch, large_docs, echo, telemetry, upload, curves")
    p.add_argument("--check", action="store_true",
                   help="exit 1 when a measurable figure failed (not when a target is missed)")
    p.add_argument("--markdown", help="also write the table to this file")
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    args = p.parse_args()

    class Ctx:
        pass
    ctx = Ctx()
    ctx.quick = args.quick
    ctx.repeat = 1 if args.quick else 5
    ctx.build = os.path.realpath(args.build)
    ctx.bin = os.path.join(ctx.build, "bin")
    ctx.source = SOURCE
    ctx.figures = [s for s in args.figures.split(",") if s]
    ctx.work = tempfile.mkdtemp(prefix="gw_bench_")

    only = [s for s in args.only.split(",") if s]
    rows, failed = [], []
    try:
        for name, fn in FIGURES:
            if only and name not in only:
                continue
            if not only and name == "metered":   # a test of its own, bench_metered_quick
                continue
            print("[bench] %s ..." % name, file=sys.stderr, flush=True)
            try:
                rows += fn(ctx)
            except Not_available as e:
                rows.append(Row(name, "n/a (%s)" % e, ""))
            except Exception as e:            # a broken harness, reported and counted
                rows.append(Row(name, "FAILED (%s: %s)" % (type(e).__name__, e), ""))
                failed.append(name)
    finally:
        if args.keep:
            print("[bench] work directory kept: %s" % ctx.work, file=sys.stderr)
        else:
            shutil.rmtree(ctx.work, ignore_errors=True)

    text = table(rows)
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")
    return 1 if (args.check and failed) else 0


if __name__ == "__main__":
    sys.exit(main())
