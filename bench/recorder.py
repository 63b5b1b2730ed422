#!/usr/bin/env python3
"""The recorder series' helpers, called by bench/run.sh (benchmark use only).

  recorder.py record --cameras N --seconds S --stage DIR --dest DIR --segments FILE
                     --backlog FILE [--size WxH] [--bitrate RATE]
      Starts N real ffmpeg processes together, one per camera (lavfi testsrc2, libx264 at a
      constant RATE, 2-second MPEG-TS segments) writing into DIR/camNN/, and renames each
      segment into the daemon's directory as <start_ms>_<end_ms>_BENCH<n>.ts as soon as ffmpeg
      closes it (inotify IN_CLOSE_WRITE: ffmpeg 5.1 prints a segment's list entry before it
      closes the file, so the list alone would hand over a file still open). Records each
      segment's close and rename times, and counts the segment files waiting in the daemon's
      directory once a second. Stops the cameras after S seconds; what finishes later stays in
      the stage. Exits non-zero when a camera ends early.
  recorder.py stamp
      Copies standard input to standard output line by line, each line behind its arrival time
      (Unix seconds with milliseconds): the daemon's output, so that its upload lines can be
      put in order against nginx's access log.
  recorder.py summary --cameras N --segments FILE --backlog FILE --daemon-out FILE
                      --access-log FILE --from LINE --delay-ms MS
      One tab-separated row for the series: freshness of each segment (its rename into the
      directory to the store's 200 for it, from nginx's access log) as p50, p95 and max, the
      backlog's trend (mean of the first and last quarter of the samples after the first 4 s,
      and the least-squares slope), the daemon's "still being written" lines, its failed
      uploads (its own failure lines, refusals in the log and 200s it never took as stored),
      and the checks of the renaming and of the matching.

Matching a store's 200 to its segment: nginx logs the end of every request with millisecond
times, but an upload's object key travels in the form body, which the access log does not
show (and the cameras' segments of one moment have the same size). The link relay delivers
the answers of all connections in one queue, in the order nginx sent them, one fixed delay
later, so the upload answers that the daemon printed ("upload ts ret:0 key:...", the key
naming the segment's times), taken in order, meet nginx's 200s in order, each one delay after
its 200. A 200 older than the delay plus SLACK_MS at the next answer is one the daemon never
took as stored (its exchange failed after nginx answered, and the file went up again): it is
counted and passed over. Answers that end within a millisecond or two of each other may swap
places; that moves their freshness by as much. The summary gives the spread of (daemon's line
- nginx's time) as the check: it stays near the one-way delay when the pairs are right.
"""
import argparse
import ctypes
import math
import os
import re
import select
import signal
import struct
import subprocess
import sys
import time

IN_CLOSE_WRITE = 0x00000008
IN_Q_OVERFLOW = 0x00004000
SEGMENT_MS = 2000
# How much later than the link's delay the daemon's line may come (a busy machine), in ms.
SLACK_MS = 500


def now_ms():
    return time.time() * 1000.0


def ffmpeg_command(size, bitrate, pattern):
    # -re paces the test source at its frame rate, as a camera delivers; keyframes every 2 s
    # (50 frames at 25 fps) make every segment exactly 2 s; nal-hrd=cbr pads each segment to the
    # constant rate, so every camera sends RATE whatever the picture.
    return ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
            "-f", "lavfi", "-i", "testsrc2=size=%s:rate=25" % size,
            "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
            "-b:v", bitrate, "-minrate", bitrate, "-maxrate", bitrate, "-bufsize", bitrate,
            "-x264-params", "nal-hrd=cbr", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0",
            "-f", "segment", "-segment_time", "2", "-segment_format", "mpegts", pattern]


class inotify:
    """The stage's close events, through libc (the standard library has no inotify)."""

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")

    def watch(self, path):
        wd = self.libc.inotify_add_watch(self.fd, path.encode(), IN_CLOSE_WRITE)
        if wd < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch " + path)
        return wd

    def events(self):
        """(watch, mask, name) of every event that can be read now."""
        data = os.read(self.fd, 65536)
        off = 0
        while off < len(data):
            wd, mask, _, length = struct.unpack_from("iIII", data, off)
            name = data[off + 16:off + 16 + length].rstrip(b"\0").decode()
            off += 16 + length
            yield wd, mask, name


def count_segments(directory):
    n = 0
    with os.scandir(directory) as it:
        for e in it:
            if e.name.endswith(".ts") and not e.name.startswith("."):
                n += 1
    return n


def record(args):
    watcher = inotify()
    cameras = []  # per camera: process, wall-clock start (ms), device key
    camera_of_watch = {}
    log = open(os.path.join(args.stage, "ffmpeg.out"), "wb")
    started = time.time()
    for c in range(1, args.cameras + 1):
        stage = os.path.join(args.stage, "cam%02d" % c)
        os.makedirs(stage, exist_ok=True)
        camera_of_watch[watcher.watch(stage)] = c - 1
        base = int(now_ms())
        # Distinct starts, so that a segment's start and end name it among all cameras.
        if cameras and base <= cameras[-1]["base"]:
            base = cameras[-1]["base"] + 1
        proc = subprocess.Popen(ffmpeg_command(args.size, args.bitrate,
                                               os.path.join(stage, "%06d.ts")),
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        cameras.append({"proc": proc, "base": base, "key": "BENCH%d" % c})
    if cameras[-1]["base"] - cameras[0]["base"] >= SEGMENT_MS:
        sys.exit("recorder: the cameras took more than 2 s to start")

    segments = open(args.segments, "w")
    backlog = open(args.backlog, "w")
    # A segment that closes up to half a second after the end still counts: the cameras'
    # segments end on the 2-second marks of their own start, a little after the series'.
    deadline = started + args.seconds + 0.5
    next_sample = started + 1
    renamed = 0
    failure = None
    while failure is None:
        now = time.time()
        if now >= deadline:
            break
        ready, _, _ = select.select([watcher.fd], [], [], max(0.0, min(next_sample, deadline) - now))
        if ready:
            for wd, mask, name in watcher.events():
                if mask & IN_Q_OVERFLOW:
                    failure = "recorder: inotify queue overflow"
                    break
                if not name.endswith(".ts") or wd not in camera_of_watch:
                    continue
                closed = now_ms()
                c = camera_of_watch[wd]
                cam = cameras[c]
                index = int(name[:-3])
                start = cam["base"] + index * SEGMENT_MS
                final = "%d_%d_%s.ts" % (start, start + SEGMENT_MS, cam["key"])
                src = os.path.join(args.stage, "cam%02d" % (c + 1), name)
                size = os.stat(src).st_size
                os.rename(src, os.path.join(args.dest, final))
                segments.write("%d\t%s\t%d\t%.1f\t%.1f\n" % (c + 1, final, size, closed, now_ms()))
                renamed += 1
        if time.time() >= next_sample:
            backlog.write("%.1f\t%d\n" % (now_ms(), count_segments(args.dest)))
            next_sample += 1
            for cam in cameras:
                if cam["proc"].poll() is not None:
                    failure = "recorder: a camera's ffmpeg ended early (see %s)" % log.name
    segments.close()
    backlog.close()
    # Stops the cameras: SIGINT lets ffmpeg close its last segment; KILL after 5 s.
    for cam in cameras:
        if cam["proc"].poll() is None:
            cam["proc"].send_signal(signal.SIGINT)
    stop_by = time.time() + 5
    for cam in cameras:
        try:
            cam["proc"].wait(timeout=max(0.1, stop_by - time.time()))
        except subprocess.TimeoutExpired:
            cam["proc"].kill()
            cam["proc"].wait()
    usage = os.times()
    print("renamed=%d cameras=%d ffmpeg_cpu_s=%.2f seconds=%.1f" % (
        renamed, args.cameras, usage.children_user + usage.children_system,
        time.time() - started))
    if failure:
        sys.exit(failure)


def stamp(_args):
    out = sys.stdout.buffer
    for line in sys.stdin.buffer:
        out.write(b"%.3f " % time.time() + line)
        out.flush()


def percentile(sorted_values, p):
    """Nearest rank."""
    return sorted_values[max(0, math.ceil(p / 100.0 * len(sorted_values)) - 1)]


def summary(args):
    names = {}  # (start, end) -> rename time in ms
    lags = []
    with open(args.segments) as f:
        for line in f:
            _, name, _, closed, renamed = line.rstrip("\n").split("\t")
            start, end = (int(x) for x in name.split("_")[:2])
            names[(start, end)] = float(renamed)
            lags.append(float(renamed) - float(closed))
    # nginx: "$msec $request_time $request_length $status $request_method $uri".
    stored, refused = [], 0
    with open(args.access_log) as f:
        for i, line in enumerate(f, 1):
            cols = line.split()
            if i <= args.from_line or len(cols) < 6 or cols[5] != "/":
                continue
            if cols[3] == "200":
                stored.append(float(cols[0]) * 1000.0)
            else:
                refused += 1
    answers, failed, still = [], 0, 0
    key_times = re.compile(r"/ts/(\d+)-(\d+)-")
    with open(args.daemon_out, errors="replace") as f:
        for line in f:
            at, _, text = line.partition(" ")
            if text.startswith("upload ts ret:0 "):
                m = key_times.search(text)
                answers.append((float(at) * 1000.0, (int(m.group(1)), int(m.group(2)))))
            elif text.startswith("upload ts ret:"):
                failed += 1
            if "still being written" in text:
                still += 1
    stored.sort()
    answers.sort()
    fresh, spread, unknown, unseen, j = [], [], 0, 0, 0
    for at_daemon, times in answers:
        while j < len(stored) and stored[j] < at_daemon - args.delay_ms - SLACK_MS:
            unseen += 1
            j += 1
        # nginx's clock and the stamps are the same clock; a 200 after the line cannot be its.
        if j == len(stored) or stored[j] > at_daemon + 1:
            sys.exit("recorder: no 200 in nginx's log for the daemon's upload line at %.3f" % (at_daemon / 1000))
        at_store = stored[j]
        j += 1
        if times not in names:
            unknown += 1
            continue
        fresh.append((at_store - names.pop(times)) / 1000.0)
        spread.append(at_daemon - at_store)
    unseen += len(stored) - j
    if unknown or names:
        sys.exit("recorder: %d uploads of unknown segments, %d segments not uploaded" % (unknown, len(names)))
    fresh.sort()
    spread.sort()
    lags.sort()
    samples = []
    with open(args.backlog) as f:
        for line in f:
            samples.append(int(line.split("\t")[1]))
    # The trend leaves out the first 4 s, while the first two segments of every camera are
    # still on their way in.
    if len(samples) > 8:
        samples = samples[4:]
    quarter = max(1, len(samples) // 4)
    first = sum(samples[:quarter]) / quarter
    last = sum(samples[-quarter:]) / quarter
    # Least-squares slope of the once-a-second samples, in files per minute.
    n = len(samples)
    mean_x, mean_y = (n - 1) / 2.0, sum(samples) / n
    den = sum((x - mean_x) ** 2 for x in range(n)) or 1.0
    slope = 60.0 * sum((x - mean_x) * (y - mean_y) for x, y in enumerate(samples)) / den
    print("\t".join([
        "%d" % args.cameras, "%d" % len(fresh),
        "%.3f" % percentile(fresh, 50), "%.3f" % percentile(fresh, 95), "%.3f" % fresh[-1],
        "%.1f" % first, "%.1f" % last, "%.2f" % slope, "%d" % max(samples),
        "%d" % still, "%d" % (failed + refused + unseen),
        "%.1f" % percentile(lags, 95), "%.1f" % lags[-1],
        "%.1f" % percentile(spread, 50), "%.1f" % spread[0], "%.1f" % spread[-1]]))


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="command", required=True)
    r = sub.add_parser("record")
    r.add_argument("--cameras", type=int, required=True)
    r.add_argument("--seconds", type=float, required=True)
    r.add_argument("--stage", required=True)
    r.add_argument("--dest", required=True)
    r.add_argument("--segments", required=True)
    r.add_argument("--backlog", required=True)
    r.add_argument("--size", default="320x240")
    r.add_argument("--bitrate", default="2M")
    r.set_defaults(run=record)
    s = sub.add_parser("stamp")
    s.set_defaults(run=stamp)
    m = sub.add_parser("summary")
    m.add_argument("--cameras", type=int, required=True)
    m.add_argument("--segments", required=True)
    m.add_argument("--backlog", required=True)
    m.add_argument("--daemon-out", required=True)
    m.add_argument("--access-log", required=True)
    m.add_argument("--from", dest="from_line", type=int, required=True)
    m.add_argument("--delay-ms", type=float, required=True)
    m.set_defaults(run=summary)
    args = ap.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
