#!/usr/bin/env python3
"""Turns bench/run.sh's results.tsv into the Markdown report: medians per data set and tool,
paired ratios per run, peak memory, idle cost, scan passes, and a verdict for each target.

results.tsv columns: series, tool, run, files, bytes, wall seconds, span seconds, peak KiB,
CPU seconds (daemons and one-curl rows). Special rows: "idle daemon 1 seconds cpu_units
units_per_second rss_kib anon_kib pss_kib", "scan-<name> scan 1 files - median_ms",
"cap daemon-capped run uploads cap_kib_s mean_kib_s min_kib_s max_kib_s",
"recovery healthy run files - drain_s" and "recovery outage run files outage_s
first_upload_s drain_s attempts lines attempts_after_10s lines_after_10s cpu_ns".
"""
import argparse
import statistics
from collections import defaultdict

SERIES_ORDER = ["64KiB", "2MiB", "32MiB", "256MiB"]
TOOLS = ["daemon", "curl-one", "curl-one-job", "curl-each", "curl-job", "limit", "daemon-https",
         "curl-one-https"]
DAEMONS = ("daemon", "daemon-https", "daemon-capped")
TOOL_TEXT = {
    "daemon-https": "daemon over https (active span)",
    "curl-one-https": "one curl for all files, https",
    "daemon": "daemon (active span)",
    "curl-one": "one curl for all files",
    "curl-one-job": "one curl for all files, upload and report each",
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
    caps = {}  # run -> {"uploads", "cap", "mean", "min", "max"}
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
            if cols[0] == "cap":
                caps[int(cols[2])] = {"uploads": int(cols[3]), "cap": float(cols[4]),
                                      "mean": float(cols[5]), "min": float(cols[6]),
                                      "max": float(cols[7])}
                continue
            if cols[1] == "scan":
                scans[cols[0][5:]] = {"files": int(cols[3]), "median_ms": float(cols[5])}
                continue
            series, tool, run = cols[0], cols[1], int(cols[2])
            files, nbytes, wall = int(cols[3]), int(cols[4]), float(cols[5])
            span = float(cols[6]) if cols[6] else None
            peak = int(cols[7]) if len(cols) > 7 and cols[7] else None
            cpu = float(cols[8]) if len(cols) > 8 and cols[8] else None
            # The daemons and the limit are timed over their active span; curl over its wall time.
            seconds = span if (tool in DAEMONS or tool == "limit") and span else wall
            rows[(series, tool)][run] = {
                "files": files, "bytes": nbytes, "wall": wall, "seconds": seconds, "peak": peak,
                "files_s": files / seconds, "mb_s": nbytes / seconds / 1e6, "cpu": cpu,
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
    # https and CPU time, paired per run.
    def paired_of(series, num, den, key):
        a, b = rows.get((series, num)), rows.get((series, den))
        if not a or not b:
            return None
        values = [a[k][key] / b[k][key] for k in b if k in a and a[k][key] and b[k][key]]
        return median(values)

    def median_of(series, tool, key):
        runs = rows.get((series, tool))
        return median([r[key] for r in runs.values() if r[key] is not None]) if runs else None

    https_series = [s for s in series_seen if (s, "daemon-https") in rows]
    if https_series:
        out.append("### https (nginx with a private-CA certificate)")
        out.append("")
        out.append("| series | daemon https files/s | daemon http files/s | https ÷ http (paired) "
                   "| curl-one https files/s | daemon https ÷ curl-one https (paired) |")
        out.append("|---|---|---|---|---|---|")
        for s in https_series:
            out.append(f"| {s} | {fmt(median_of(s, 'daemon-https', 'files_s'), '{:.1f}')} "
                       f"| {fmt(median_of(s, 'daemon', 'files_s'), '{:.1f}')} "
                       f"| {fmt(paired_of(s, 'daemon-https', 'daemon', 'files_s'))} "
                       f"| {fmt(median_of(s, 'curl-one-https', 'files_s'), '{:.1f}')} "
                       f"| {fmt(paired_of(s, 'daemon-https', 'curl-one-https', 'files_s'))} |")
        out.append("")
    cpu_series = [s for s in series_seen if (s, "curl-one") in rows]
    if cpu_series:
        out.append("### CPU time per series (daemon: uploads and reports; curl: user + system)")
        out.append("")
        out.append("| series | daemon CPU s | curl-one CPU s | daemon ÷ curl (paired) "
                   "| curl-one-job CPU s | daemon ÷ curl-one-job (paired) "
                   "| daemon https CPU s | curl-one https CPU s | daemon ÷ curl, https (paired) |")
        out.append("|---|---|---|---|---|---|---|---|---|")
        for s in cpu_series:
            out.append(f"| {s} | {fmt(median_of(s, 'daemon', 'cpu'), '{:.3f}')} "
                       f"| {fmt(median_of(s, 'curl-one', 'cpu'), '{:.3f}')} "
                       f"| {fmt(paired_of(s, 'daemon', 'curl-one', 'cpu'))} "
                       f"| {fmt(median_of(s, 'curl-one-job', 'cpu'), '{:.3f}')} "
                       f"| {fmt(paired_of(s, 'daemon', 'curl-one-job', 'cpu'))} "
                       f"| {fmt(median_of(s, 'daemon-https', 'cpu'), '{:.3f}')} "
                       f"| {fmt(median_of(s, 'curl-one-https', 'cpu'), '{:.3f}')} "
                       f"| {fmt(paired_of(s, 'daemon-https', 'curl-one-https', 'cpu'))} |")
        out.append("")
    if caps:
        any_cap = next(iter(caps.values()))
        out.append(f"### Capped uploads (MAX_UPLOAD_KBPS={any_cap['cap']:.0f})")
        out.append("")
        out.append("| run | uploads | mean KiB/s | slowest | fastest | mean ÷ cap |")
        out.append("|---|---|---|---|---|---|")
        for run, c in sorted(caps.items()):
            out.append(f"| {run} | {c['uploads']} | {c['mean']:.1f} | {c['min']:.1f} | {c['max']:.1f} "
                       f"| {c['mean'] / c['cap']:.3f} |")
        out.append("")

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

    # At 64 KiB the daemon is held against one curl doing the same two exchanges per file
    # (upload and report), not against one curl doing the uploads alone.
    r = paired("64KiB", "curl-one-job")
    verdict("64 KiB: daemon ≥ one curl doing upload and report per file (files/s)",
            None if r is None else r >= 1.0, f"daemon ÷ curl-one-job = {fmt(r)}")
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
    # The daemons run with the default of four transfers, each allowed 2 MiB beyond the first.
    verdict("peak RSS uploading 256 MiB files ≤ 16 MiB + 2 MiB per transfer beyond the first "
            "(22 MiB at the default of four)", None if peak is None else peak <= 16 + 2 * 3,
            f"VmHWM {fmt(peak, '{:.1f}')} MiB")
    verdict("the daemon's own (anonymous) memory ≤ 4 MiB when idle",
            None if not idle else idle["anon_kib"] / 1024 <= 4,
            f"RssAnon {fmt(idle['anon_kib'] / 1024 if idle else None, '{:.1f}')} MiB "
            f"(VmRSS {fmt(idle['rss_kib'] / 1024 if idle else None, '{:.1f}')} MiB)")
    pct = 100 * idle["cpu_s"] / idle["seconds"] if idle else None
    verdict("idle CPU ≤ 0.1 % of one core", None if pct is None else pct <= 0.1,
            f"{fmt(pct, '{:.3f}')} %")
    # On loopback the record encryption is the cost itself, and one curl loses the same share
    # to it, so https is held against one curl over https, not against the daemon's http rate.
    for series in ("64KiB", "2MiB", "32MiB"):
        r = paired_of(series, "daemon-https", "curl-one-https", "files_s")
        verdict(f"{series} over https: ≥ one curl over https", None if r is None else r >= 1.0,
                f"daemon ÷ curl-one = {fmt(r)}")
    for scheme, d_tool, c_tool in (("http", "daemon", "curl-one"),
                                   ("https", "daemon-https", "curl-one-https")):
        for series in ("64KiB", "2MiB", "32MiB", "256MiB"):
            other = "curl-one-job" if (scheme, series) == ("http", "64KiB") else c_tool
            r = paired_of(series, d_tool, other, "cpu")
            if r is None:
                continue
            verdict(f"{series} over {scheme}: daemon CPU s ≤ 0.7 × {other}'s", r <= 0.7,
                    f"daemon ÷ {other} = {fmt(r)}")
    if caps:
        worst = max(abs(c["mean"] / c["cap"] - 1) for c in caps.values())
        means = ", ".join(f"{c['mean']:.0f}" for _, c in sorted(caps.items()))
        verdict("capped 32 MiB uploads average within ±10 % of the cap", worst <= 0.10,
                f"mean KiB/s per run {means} (cap {any_cap['cap']:.0f}); worst {100 * worst:.1f} % off")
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
