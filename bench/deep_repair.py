#!/usr/bin/env python3
"""Deep repair of a recording cut off mid-write, against a synced cp of the same file.

usage: bench/deep_repair.py NORVANTE [SIZE_MIB] [CODEC...]

For each codec (h264 and h265 by default) makes, with ffmpeg, a camera-like recording (720p video
at 8 Mbit/s, stereo AAC at 128 kbit/s of sound that is not silence) and a short reference made the
same way, and from it the damaged recording: its media data repeated up to SIZE_MIB (default 2048)
behind its own head, with a media-data size of 0 and no movie box, as a recorder leaves a file it
could not finish. Then runs `norvante --cli --deep` and `cp` of the damaged file in alternating
pairs (BENCH_PAIRS, default 3), with a sync before every timed run so that no run is throttled by
the writeback of the one before, and prints per codec:
  CPU per GB (user + sys of the repair, per 10^9 bytes of the damaged file), the median over runs;
  wall time against cp, the median ratio over the pairs, and each pair's seconds;
  peak resident memory of the repair.
The inputs are kept in BENCH_DIR (default a folder in the temporary folder) for later runs; the
outputs are removed after each run. The machine's load average is printed first and last: on a
shared machine, compare figures taken at a similar load.
"""
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

BIN = os.path.abspath(sys.argv[1])
SIZE = int(sys.argv[2]) * 1024 * 1024 if len(sys.argv) > 2 else 2048 * 1024 * 1024
CODECS = sys.argv[3:] or ["h264", "h265"]
DIR = os.environ.get("BENCH_DIR", os.path.join(tempfile.gettempdir(), "norvante-deep-bench"))
PAIRS = int(os.environ.get("BENCH_PAIRS", "3"))
os.makedirs(DIR, exist_ok=True)

VIDEO = {
    "h264": ["-c:v", "libx264", "-preset", "ultrafast", "-b:v", "8M", "-g", "60", "-bf", "2"],
    "h265": ["-c:v", "libx265", "-preset", "ultrafast", "-b:v", "8M", "-x265-params",
             "keyint=60:log-level=error", "-tag:v", "hvc1"],
}
# Stereo sound with a tone and noise in it, so that the encoder spends its bits on spectral data.
SOUND = "aevalsrc=0.3*sin(440*2*PI*t)+0.05*(random(0)-0.5)|0.3*sin(660*2*PI*t)+0.05*(random(1)-0.5):s=48000"


def clip(codec, seconds, path):
    if os.path.exists(path):
        return
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size=1280x720:rate=30:duration={seconds}", "-f", "lavfi", "-t",
                    str(seconds), "-i", SOUND] + VIDEO[codec] +
                   ["-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", path + ".tmp.mp4"],
                   check=True)
    os.rename(path + ".tmp.mp4", path)


def boxes(data):
    pos, found = 0, {}
    while pos + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if size < 8:
            break
        found[kind] = (pos, size)
        pos += size
    return found


def damaged(source, path):
    """The source's media data repeated up to SIZE behind its head, no movie box."""
    if os.path.exists(path) and os.path.getsize(path) > SIZE // 2:
        return
    data = open(source, "rb").read()
    mdat_pos, mdat_size = boxes(data)[b"mdat"]
    payload = data[mdat_pos + 8:mdat_pos + mdat_size]
    with open(path + ".tmp", "wb") as f:
        f.write(data[:mdat_pos] + struct.pack(">I", 0) + b"mdat")
        written = 0
        while written + len(payload) <= SIZE:
            f.write(payload)
            written += len(payload)
    os.rename(path + ".tmp", path)


def timed(cmd):
    subprocess.run(["sync"])  # earlier writes' dirty pages must not throttle this run
    began = time.time()
    p = subprocess.run(["/usr/bin/time", "-f", "%U %S %M"] + cmd, capture_output=True)
    wall = time.time() - began
    user, system, rss = p.stderr.decode().strip().splitlines()[-1].split()
    return p.returncode, wall, float(user) + float(system), int(rss) / 1024, p


def load():
    return open("/proc/loadavg").read().split()[0]


print(f"load average {load()} (2 cores); {SIZE / 2**30:.2f} GiB recordings; {PAIRS} pairs")
for codec in CODECS:
    clip(codec, 60, os.path.join(DIR, f"{codec}-clip.mp4"))
    clip(codec, 3, os.path.join(DIR, f"{codec}-reference.mp4"))
    dmg = os.path.join(DIR, f"{codec}-damaged.mp4")
    damaged(os.path.join(DIR, f"{codec}-clip.mp4"), dmg)
    ref = os.path.join(DIR, f"{codec}-reference.mp4")
    size = os.path.getsize(dmg)
    out = os.path.join(DIR, "repaired.mp4")
    subprocess.run(["cat", dmg], stdout=subprocess.DEVNULL)  # page cache warm
    ratios, pairs, cpus, rss_max, status = [], [], [], 0.0, 0
    for k in range(PAIRS):
        walls = {}
        for who in (["cp", "tool"] if k % 2 == 0 else ["tool", "cp"]):
            for q in (out, out + ".cp"):
                if os.path.exists(q):
                    os.remove(q)
            if who == "cp":
                _, walls[who], _, _, _ = timed(["cp", dmg, out + ".cp"])
            else:
                rc, walls[who], cpu, rss, p = timed(
                    [BIN, "--cli", "--deep", "-c", dmg, "-r", ref, "-o", out])
                status = status or rc
                cpus.append(cpu)
                rss_max = max(rss_max, rss)
                lines = p.stdout.decode("utf-8", "replace").strip().splitlines()
                verdict = lines[-1] if lines else ""
        ratios.append(walls["tool"] / walls["cp"])
        pairs.append(f"{walls['tool']:.2f}s/{walls['cp']:.2f}s")
    for q in (out, out + ".cp"):
        if os.path.exists(q):
            os.remove(q)
    cpu = statistics.median(cpus)
    print(f"{codec}+AAC {size / 2**30:.2f} GiB: status {status}; CPU {cpu:.2f} s = "
          f"{cpu / (size / 1e9):.2f} s per GB (runs: " + ", ".join(f"{c:.2f}" for c in cpus) +
          f"); wall {statistics.median(ratios):.2f}x cp (pairs tool/cp: " + ", ".join(pairs) +
          f"); peak RSS {rss_max:.1f} MiB")
    print(f"  {verdict}")
print(f"load average {load()}")
