#!/usr/bin/env python3
"""Turns bench/run.sh's results.tsv into the Markdown report: medians per data set and tool,
paired ratios per run, peak memory, idle cost, scan passes, and a verdict for each target.

results.tsv columns: series, tool, run, files, bytes, wall seconds, span seconds, peak KiB.
Special rows: "idle daemon 1 seconds cpu_units units_per_second rss_kib anon_kib pss_kib",
"scan-<name> scan 1 files - median_ms", "recovery healthy run files - drain_s" and
"recovery outage run files outage_s first_upload_s drain_s attempts lines attempts_after_10s
lines_after_10s cpu_ns".
"""
import argparse
import statistics
from collections import defaultdict

SERIES_ORDER = ["64KiB", "2MiB", "32MiB", "256MiB"]
TOOLS = ["daemon", "curl-one", "curl-each", "curl-job", "limit"]
TOOL_TEXT = {
    "daemon": "daemon (active span)",
    "curl-one": "one curl for all files",
    "curl-each": "curl -F, one process per file",
    "curl-job": "curl per file doing the daemon's job",
    "limit": "limit (minimal POST, one connection per file)",
}


def median(values):
    return statistics.median(values) if values else None


def fmt(value, pattern="{:.2f}"):
    return "-" if value is None else pattern.format(value)


def recovery_table(recovery):
    h, o = recovery["healthy"], recovery["outage"]

    def row(text, values, pattern):
        return (f"| {text} | {fmt(median(values), pattern)} | "
                + ", ".join(pattern.format(v) for v in values) + " |")

    long_enough = [r for r in o if r["outage"] > 10]
    out = [f"### Recovery: {o[0]['files']} x 4 KiB backlog after a store outage "
           "(connections refused)", "", "| measure | median | each run |", "|---|---|---|"]
    out.append(row("backlog drain with the store up, s", [r["drain"] for r in h], "{:.2f}"))
    out.append(row("outage, s", [r["outage"] for r in o], "{:.1f}"))
    out.append(row("upload attempts during the outage", [r["attempts"] for r in o], "{:.0f}"))
    out.append(row("output lines beyond the passes' two, during the outage",
                   [r["lines"] for r in o], "{:.0f}"))
    if long_enough:
        out.append(row("attempts per minute after the outage's first 10 s",
                       [60 * r["attempts10"] / (r["outage"] - 10) for r in long_enough], "{:.1f}"))
        out.append(row("lines/s beyond the passes' two, after the first 10 s",
                       [r["lines10"] / (r["outage"] - 10) for r in long_enough], "{:.2f}"))
    out.append(row("daemon CPU during the outage, % of one core", [r["cpu_pct"] for r in o],
                   "{:.2f}"))
    out.append(row("store's return until the first upload, s", [r["first"] for r in o], "{:.2f}"))
    out.append(row("store's return until the backlog is drained, s", [r["drain"] for r in o],
                   "{:.2f}"))
    out.append("")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--machine", default="")
    ap.add_argument("--date", default="")
    ap.add_argument("--command", default="")
    ap.add_argument("--load", default="")
    ap.add_argument("--versions", default="")
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()

    rows = defaultdict(dict)  # (series, tool) -> run -> row
    idle = None
    scans = {}
    recovery = {"healthy": [], "outage": []}
    with open(args.results) as f:
        for line in f:
            cols = line.rstrip("\n").split("\t")
            if cols[0] == "recovery":
                if cols[1] == "healthy":
                    recovery["healthy"].append({"files": int(cols[3]), "drain": float(cols[5])})
                else:
                    outage, first, drain, att, lines, att10, lines10, cpu = (
                        float(c) for c in cols[4:12])
                    recovery["outage"].append({
                        "files": int(cols[3]), "outage": outage, "first": first, "drain": drain,
                        "attempts": att, "lines": lines, "attempts10": att10,
                        "lines10": lines10, "cpu_pct": 100 * cpu / 1e9 / outage})
                continue
            if cols[0] == "idle":
                seconds, ticks, clk, rss, anon, pss = (float(c) for c in cols[3:9])
                idle = {"seconds": seconds, "cpu_s": ticks / clk, "rss_kib": rss,
                        "anon_kib": anon, "pss_kib": pss}
                continue
            if cols[1] == "scan":
                scans[cols[0][5:]] = {"files": int(cols[3]), "median_ms": float(cols[5])}
                continue
            series, tool, run = cols[0], cols[1], int(cols[2])
            files, nbytes, wall = int(cols[3]), int(cols[4]), float(cols[5])
            span = float(cols[6]) if cols[6] else None
            peak = int(cols[7]) if len(cols) > 7 and cols[7] else None
            # The daemon and the limit are timed over their active span; curl over its wall time.
            seconds = span if tool in ("daemon", "limit") and span else wall
            rows[(series, tool)][run] = {
                "files": files, "bytes": nbytes, "wall": wall, "seconds": seconds, "peak": peak,
                "files_s": files / seconds, "mb_s": nbytes / seconds / 1e6,
            }

    series_seen = [s for s in SERIES_ORDER if any((s, t) in rows for t in TOOLS)]
    out = []
    if args.smoke:
        out.append("**Smoke run: a tiny data set and one run, to check that the benchmark works. "
                   "Its numbers and verdicts mean nothing.**")
        out.append("")
    out.append("Machine: " + args.machine)
    out.append("Date: " + args.date)
    out.append("Command: `" + args.command + "`")
    out.append("Load average at the end: " + args.load)
    out.append("Sink and curl: " + args.versions)
    out.append("")
    for series in series_seen:
        d = rows[(series, "daemon")]
        any_row = next(iter(d.values())) if d else None
        head = f"### {any_row['files']} x {series}" if any_row else f"### {series}"
        out.append(head)
        out.append("")
        out.append("| tool | median s | files/s | MB/s | daemon ÷ tool (paired median) | peak RSS MiB |")
        out.append("|---|---|---|---|---|---|")
        for tool in TOOLS:
            runs = rows.get((series, tool))
            if not runs:
                continue
            secs = median([r["seconds"] for r in runs.values()])
            fps = median([r["files_s"] for r in runs.values()])
            mbs = median([r["mb_s"] for r in runs.values()])
            ratios = [d[k]["files_s"] / r["files_s"] for k, r in runs.items() if k in d]
            ratio = "-" if tool == "daemon" else fmt(median(ratios))
            peaks = [r["peak"] for r in runs.values() if r["peak"]]
            peak = fmt(max(peaks) / 1024, "{:.1f}") if peaks else "-"
            out.append(f"| {TOOL_TEXT[tool]} | {secs:.3f} | {fps:.1f} | {mbs:.1f} | {ratio} | {peak} |")
        if d:
            walls = median([r["wall"] for r in d.values()])
            out.append("")
            out.append(f"Daemon, files' appearance until the directory holds none (includes up to "
                       f"0.5 s until the next pass): median {walls:.3f} s over {len(d)} run(s).")
        out.append("")

    if recovery["outage"]:
        out.extend(recovery_table(recovery))

    if idle:
        pct = 100 * idle["cpu_s"] / idle["seconds"]
        out.append(f"Idle: {idle['cpu_s']:.4f} CPU s in {idle['seconds']:.0f} s = {pct:.3f} % of one core; "
                   f"VmRSS {idle['rss_kib'] / 1024:.1f} MiB, of which the daemon's own "
                   f"(anonymous) pages {idle['anon_kib'] / 1024:.1f} MiB and the rest pages of "
                   f"shared libraries; PSS {idle['pss_kib'] / 1024:.1f} MiB.")
    for name, text in (("plain", "files that are not segments"), ("unknown", "segments of unknown channels")):
        if name in scans:
            out.append(f"Scan pass over {scans[name]['files'] - 1} {text}: median "
                       f"{scans[name]['median_ms']:.2f} ms per pass.")
    out.append("")

    # Verdicts.
    def paired(series, other):
        d, o = rows.get((series, "daemon")), rows.get((series, other))
        if not d or not o:
            return None
        return median([d[k]["files_s"] / o[k]["files_s"] for k in o if k in d])

    verdicts = []

    def verdict(name, ok, detail):
        state = "not measured" if ok is None else ("met" if ok else "MISSED")
        verdicts.append(f"| {name} | {detail} | {state} |")

    r = paired("64KiB", "curl-one")
    verdict("64 KiB: daemon ≥ one curl process (files/s)", None if r is None else r >= 1.0,
            f"daemon ÷ curl-one = {fmt(r)}")
    r = paired("64KiB", "curl-job")
    verdict("64 KiB: daemon > 20 × curl doing the whole job", None if r is None else r > 20,
            f"daemon ÷ curl-job = {fmt(r, '{:.1f}')}")
    for series in ("2MiB", "32MiB", "256MiB"):
        rl, rc = paired(series, "limit"), paired(series, "curl-one")
        ok = None if rl is None else (rl >= 0.9 and rc is not None and rc >= 1.0)
        verdict(f"{series}: ≥ 0.9 × limit MB/s and ≥ one curl", ok,
                f"daemon ÷ limit = {fmt(rl)}, daemon ÷ curl-one = {fmt(rc)}")
    d256 = rows.get(("256MiB", "daemon"))
    peak = max(r["peak"] for r in d256.values()) / 1024 if d256 else None
    verdict("peak RSS uploading 256 MiB files ≤ 16 MiB", None if peak is None else peak <= 16,
            f"VmHWM {fmt(peak, '{:.1f}')} MiB")
    verdict("idle RSS ≤ 10 MiB", None if not idle else idle["rss_kib"] / 1024 <= 10,
            f"{fmt(idle['rss_kib'] / 1024 if idle else None, '{:.1f}')} MiB")
    pct = 100 * idle["cpu_s"] / idle["seconds"] if idle else None
    verdict("idle CPU ≤ 0.05 % of one core", None if pct is None else pct <= 0.05,
            f"{fmt(pct, '{:.3f}')} %")
    scan = scans.get("plain")
    full = scan is not None and scan["files"] - 1 >= 10000
    verdict("pass over 10,000 non-candidates < 10 ms", (scan["median_ms"] < 10) if full else None,
            f"{fmt(scan['median_ms'] if scan else None)} ms over {scan['files'] - 1 if scan else 0} files")
    if recovery["outage"]:
        o = recovery["outage"]
        worst_first = max(r["first"] for r in o)
        verdict("first upload ≤ RETRY_MAX_SECONDS (60) + 1 s after the store's return",
                worst_first <= 61, f"largest {worst_first:.2f} s")
        rates = [r["attempts10"] / (r["outage"] - 10) for r in o if r["outage"] > 10]
        verdict("≤ 1 upload attempt a second after the outage's first 10 s",
                None if not rates else max(rates) <= 1,
                f"largest {fmt(max(rates) if rates else None)} /s")
    out.append("| target | measured | verdict |")
    out.append("|---|---|---|")
    out.extend(verdicts)
    print("\n".join(out))


if __name__ == "__main__":
    main()
