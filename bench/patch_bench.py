"""Updates through HTTP: `pellorin patch` on real file pairs, fetching what
the older file lacks from nginx on 127.0.0.1 at a set rate, beside a plain
download of the whole newer file at the same rate and `rdiff delta`'s size.

The pairs are real_data.py's (two versions of a Debian package's data.tar,
a shared library with inserts, the compiler edited, a log grown, a tar with
one member changed, a source file edited).  nginx is the tests' own harness
(tests/python/http_server.py and tests/nginx/nginx.conf.in), its
configuration given one more line at the http level: `limit_rate`, which
every location inherits, the full download's included.  nginx's limit_rate
holds for each request on its own (two connections at once would get twice
the rate); pellorin makes its requests one after another, never two at
once, and the full download is one request, so both see the same link.  On
loopback a request costs no round trip: the tables also give the time with
a modelled round trip of 20 ms a request.

For each pair and block size it prints bytes on the wire over bytes missing,
the requests made, the time over the full download's, the bytes missing and
rdiff's delta size; then the same through locations that serve one range a
request (`max_ranges 1`) or only whole files (`max_ranges 0`); then the
module (pellorin.patch, urllib) beside a urllib download; then --max-ranges
from 10 to 1000 on the case with the most missing ranges, and on the one
with the most among those missing less than half the file.  Every rebuilt file is
compared byte for byte with the newer file: the run stops at the first that
differs.

    python3 bench/patch_bench.py [--quick] [--rate BYTES] [--rounds N] [--threads N] [--data DIR]
"""
import argparse
import filecmp
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

import common
import real_data

sys.path.insert(0, os.path.join(common.HERE, "..", "tests", "python"))
import http_server  # noqa: E402  (the tests' nginx harness)

RATE = 10 * 1000 * 1000           # bytes a second: a 100 Mbit/s link, a common home connection
ROUND_TRIP = 0.020                # seconds a request on such a link, for the modelled column
BLOCK_SIZES = (512, 1024, 4096)
EXTRA_BLOCK = 4096                # the block size of the other server behaviours' rows
SWEEP = (10, 50, 100, 200, 1000)  # --max-ranges measured on the pair with the most ranges
WIRE_GOAL = 1.05
SMALL_FILE, SMALL_ROUNDS = 4 * common.MIB, 3
TIME_GOAL_BELOW = 0.9             # the time goal holds where less than this share of the file is missing
LOCATIONS = (("ranges", "ranges served"), ("one", "max_ranges 1"), ("whole", "max_ranges 0 (whole file)"))

# nginx's multipart/byteranges framing, a part and the closing delimiter
# (RFC 9110 section 14.6); the boundary is learned from a probe request.
PART_HEAD = "\r\n--%s\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes %d-%d/%d\r\n\r\n"
CLOSING = "\r\n--%s--\r\n"
ACCESS_LINE = re.compile(r'"GET (\S+) HTTP/[\d.]+" (\d{3}) (\d+)')


def say(text):
    print(text, flush=True)


# ---------------------------------------------------------------- nginx

def start_nginx(work, rate):
    """The tests' nginx, with `limit_rate rate` added at the http level.
    The harness reads its configuration from http_server.TEMPLATE; the
    bench points that at a copy of the template with the one line added."""
    with open(http_server.TEMPLATE) as f:
        text = f.read()
    if "\nhttp {\n" not in text:
        raise SystemExit("tests/nginx/nginx.conf.in has no 'http {' line to add limit_rate to")
    text = text.replace("\nhttp {\n", "\nhttp {\n    limit_rate %d;\n" % rate, 1)
    template = os.path.join(work, "nginx.conf.in")
    with open(template, "w") as f:
        f.write(text)
    http_server.TEMPLATE = template
    # A folder of its own each run: the harness makes its folders afresh.
    return http_server.Nginx(tempfile.mkdtemp(prefix="nginx-", dir=work))


class AccessLog:
    """The requests nginx logged since the last call: (path, status, body bytes sent)."""

    def __init__(self, server):
        self.path = os.path.join(os.path.dirname(server.log), "access.log")
        self.at = os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def since(self, at_least=0):
        # nginx writes a line once the request ends, which for an answer the
        # client closed early may be a moment after the client has gone.
        deadline = time.monotonic() + 3
        while True:
            with open(self.path, "rb") as f:
                f.seek(self.at)
                text = f.read()
            lines = text.decode("utf-8", "replace").splitlines(True)
            complete = [line for line in lines if line.endswith("\n")]
            if len(complete) >= at_least or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.at += sum(len(line.encode()) for line in complete)
        found = [ACCESS_LINE.search(line) for line in complete]
        return [(m.group(1), int(m.group(2)), int(m.group(3))) for m in found if m]


def probe_framing(server, path, size):
    """(boundary, header bytes of a multipart answer) from a request of two
    ranges on a kept-alive connection, as pellorin's are: the head's bytes
    exactly as they come, its Content-Length given the digits of `size`, the
    most any answer of this file can have."""
    with socket.create_connection(("127.0.0.1", server.port)) as connection:
        connection.sendall(("GET /%s HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-0,2-2\r\n\r\n" % path).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            data = connection.recv(65536)
            if not data:
                break
            head += data
    head = head.split(b"\r\n\r\n", 1)[0].decode("latin-1") + "\r\n\r\n"
    boundary = re.search(r"boundary=(\S+)\r\n", head)
    length = re.search(r"Content-Length: (\d+)\r\n", head)
    if not head.startswith("HTTP/1.1 206") or not boundary or not length:
        raise SystemExit("nginx did not answer two ranges with multipart/byteranges: %r" % head[:300])
    return boundary.group(1), len(head) - len(length.group(1)) + len(str(size))


def last_requests(log, rounds, requests):
    """The requests of the last of `rounds` runs that made `requests` each."""
    logged = log.since(rounds * requests)
    return logged[len(logged) - requests:] if requests else []


def framing_bound(missing_ranges, requests, boundary, head_bytes, size):
    """The bytes on the wire if every missing range were its own part: the
    ranges, each part's delimiter and headers, each answer's headers and
    closing delimiter.  Merging near ranges into one part only makes less."""
    parts = sum(len(PART_HEAD % (boundary, start, end - 1, size)) for start, end in missing_ranges)
    return sum(end - start for start, end in missing_ranges) + parts + requests * (head_bytes + len(CLOSING % boundary))


# ---------------------------------------------------------------- what is missing

def missing_ranges(pellorin, sig, seed):
    """The described file's byte ranges whose blocks the seed does not hold
    anywhere (a scan in any order, as patch makes), runs of blocks joined."""
    result = pellorin.wsync(sig, seed, order="any")
    file_size, block_size, last_size = result[2]
    blocks = (file_size + block_size - 1) // block_size if block_size else 0
    found = {block for block, _ in result[1]}
    ranges = []
    for block in range(blocks):
        if block in found:
            continue
        start, end = block * block_size, min(file_size, (block + 1) * block_size)
        if ranges and ranges[-1][1] == start:
            ranges[-1][1] = end
        else:
            ranges.append([start, end])
    return [tuple(r) for r in ranges]


def rdiff_delta_size(old, new, block, directory):
    rsig = common.rdiff_signature(old, block)
    handle, delta = tempfile.mkstemp(prefix="rdiff-delta-", dir=directory)
    os.close(handle)
    try:
        subprocess.run(["rdiff", "-f", "delta", rsig, new, delta], check=True)
        return os.path.getsize(delta)
    finally:
        os.remove(delta)


# ---------------------------------------------------------------- the contenders

def same_or_stop(out, new, what):
    if not filecmp.cmp(out, new, shallow=False):
        raise SystemExit("%s: the rebuilt file differs from the newer file" % what)
    os.remove(out)


def full_download(url, out, new):
    start = time.perf_counter()
    subprocess.run(["curl", "-s", "-f", "-o", out, url], check=True)
    seconds = time.perf_counter() - start
    same_or_stop(out, new, "curl " + url)
    return seconds


def urllib_download(url, out, new):
    start = time.perf_counter()
    with urllib.request.urlopen(url) as answer, open(out, "wb") as f:
        shutil.copyfileobj(answer, f, 1 << 20)
    seconds = time.perf_counter() - start
    same_or_stop(out, new, "urllib " + url)
    return seconds


def command_patch(sig, seed, url, out, new, threads, max_ranges=None):
    command = [common.pellorin_command(), "patch", sig, seed, "--from", url, "-o", out, "--json", "-q",
               "--threads", str(threads)]
    if max_ranges:
        command += ["--max-ranges", str(max_ranges)]
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit("pellorin patch from %s failed: %s" % (url, done.stderr.decode().strip()))
    summary = json.loads(done.stdout)
    same_or_stop(out, new, "pellorin patch from " + url)
    return seconds, summary


def module_patch(pellorin, sig, seed, url, out, new, threads):
    start = time.perf_counter()
    summary = pellorin.patch(sig, [seed], out, source=url, threads=threads)
    seconds = time.perf_counter() - start
    same_or_stop(out, new, "pellorin.patch from " + url)
    return seconds, summary


def timed(rounds, run):
    """The median of `rounds` runs of run() -> (seconds, anything); the
    last run's other value."""
    times, value = [], None
    for _ in range(rounds):
        seconds, value = run()
        times.append(seconds)
    return statistics.median(times), value


# ---------------------------------------------------------------- the run

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="real_data.py's quick pairs, 512 left out")
    parser.add_argument("--rate", type=int, default=RATE, help="nginx's limit_rate, bytes a second")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--threads", type=int, default=min(4, common.usable_cores()),
                        help="patch's --threads (default: 4 or the usable cores, the fewer)")
    parser.add_argument("--data", help="keep the pairs and signatures in DIR instead of a temporary directory")
    args = parser.parse_args()
    for tool in ("rdiff", "curl"):
        if not common.have(tool):
            raise SystemExit("%s is missing: bench/run.sh patch installs it" % tool)
    if not http_server.find_nginx():
        raise SystemExit("nginx is missing: bench/run.sh patch installs it")
    work = os.path.abspath(args.data) if args.data else tempfile.mkdtemp(prefix="pellorin-patch-")
    os.makedirs(work, exist_ok=True)
    server = None
    try:
        server = start_nginx(work, args.rate)
        run(args, work, server)
    finally:
        if server is not None:
            server.stop()
        if not args.data:
            shutil.rmtree(work, ignore_errors=True)


def run(args, work, server):
    import pellorin
    levels, _ = common.vector_levels()
    level = os.environ.get("PELLORIN_SIMD") or levels[-1]
    blocks = BLOCK_SIZES[1:] if args.quick else BLOCK_SIZES
    header = ("# Updates through nginx at %.1f MB/s: %s, %s, --threads %d (%d usable cores); peers: curl and urllib"
              " GET of the whole file, rdiff delta" % (args.rate / 1e6, common.cpu_name(), level, args.threads,
                                                    common.usable_cores()))
    say(header)
    pairs, missing = real_data.all_pairs(work, args.quick)
    for why in missing:
        say("left out: %s" % why)
    log = AccessLog(server)
    out = os.path.join(work, "out")
    rows, module_rows, sweep_candidates, rounds_used = [], [], [], []
    for number, (name, old, new) in enumerate(pairs):
        served = "pair%d" % number
        shutil.copyfile(new, os.path.join(server.files, served))
        size = os.path.getsize(new)
        # A file that downloads in a few tens of milliseconds is timed over
        # more rounds: the process start and the clock weigh on one run.
        rounds = max(args.rounds, SMALL_ROUNDS if size < SMALL_FILE else 1)
        boundary, head_bytes = probe_framing(server, "ranges/" + served, size)
        log.since(1)
        full, _ = timed(rounds, lambda: (full_download(server.url("ranges/" + served), out, new), None))
        full_log = log.since(rounds)
        say("%s: %d bytes, then %d; full download %.2f s (%.2f MB/s; nginx sent %s)" % (
            name, os.path.getsize(old), size, full, size / full / 1e6, "/".join(str(b) for _, _, b in full_log)))
        for block in blocks:
            sig = common.signature(new, block)
            ranges = missing_ranges(pellorin, sig, old)
            delta = rdiff_delta_size(old, new, block, work)
            locations = LOCATIONS if block == EXTRA_BLOCK else LOCATIONS[:1]
            for location, behaviour in locations:
                url = server.url("%s/%s" % (location, served))
                seconds, summary = timed(rounds, lambda: command_patch(sig, old, url, out, new, args.threads))
                logged = last_requests(log, rounds, summary["requests"])
                row = make_row(name, size, block, behaviour, ranges, delta, seconds, full, summary, logged,
                               framing_bound(ranges, summary["requests"], boundary, head_bytes, size))
                rows.append(row)
                say("  blocks of %5d, %s: %s" % (block, behaviour, progress_text(row)))
            sweep_candidates.append((len(ranges), missing_share(ranges, size), name, old, new, served, block, sig))
        # The module's urllib transport beside a urllib download.
        sig = common.signature(new, EXTRA_BLOCK)
        url = server.url("ranges/" + served)
        full_urllib, _ = timed(rounds, lambda: (urllib_download(url, out, new), None))
        seconds, summary = timed(rounds, lambda: module_patch(pellorin, sig, old, url, out, new, args.threads))
        log.since(rounds * (1 + summary["requests"]))
        module_rows.append((name, size, summary, seconds, full_urllib))
        rounds_used.append(rounds)
        say("  pellorin.patch (urllib), blocks of %d: %.2f s, urllib GET %.2f s" % (EXTRA_BLOCK, seconds, full_urllib))
    sweeps = max_ranges_sweeps(args, server, log, out, sweep_candidates)
    print_tables(header, rows, module_rows, sweeps, missing, rounds_used)


def make_row(name, size, block, behaviour, ranges, delta, seconds, full, summary, logged, bound):
    missing = sum(end - start for start, end in ranges)
    if summary["file_size"] - summary["bytes_reused"] != missing:
        raise SystemExit("%s, blocks of %d: patch reused %d bytes, the scan leaves %d missing of %d" % (
            name, block, summary["bytes_reused"], missing, size))
    server_body = sum(b for _, _, b in logged)
    return {"name": name, "size": size, "block": block, "behaviour": behaviour, "ranges": len(ranges),
            "missing": missing, "delta": delta, "seconds": seconds, "full": full, "summary": summary,
            "server_requests": len(logged), "server_body": server_body, "bound": bound}


def wire_of(row):
    # What the client counted (headers and bodies), or what nginx sent of
    # bodies alone where that is more: a whole-file answer closed early has
    # bytes in flight that the client never read.
    return max(row["summary"]["bytes_received"], row["server_body"])


def progress_text(row):
    s = row["summary"]
    return ("%d missing (%d ranges), %d received in %d requests (nginx logged %d), %.2f s" % (
        row["missing"], row["ranges"], s["bytes_received"], s["requests"], row["server_requests"], row["seconds"]))


def missing_share(ranges, size):
    return sum(end - start for start, end in ranges) / size if size else 0


def max_ranges_sweeps(args, server, log, out, candidates):
    """--max-ranges from SWEEP on the case with the most missing ranges, and
    on the one with the most among those missing less than half the file
    (where the requests weigh more beside the transfer)."""
    chosen = []
    if candidates:
        chosen.append(max(candidates))
        partial = [c for c in candidates if c[1] < 0.5]
        if partial and max(partial) != chosen[0]:
            chosen.append(max(partial))
    sweeps = []
    for count, share, name, old, new, served, block, sig in chosen:
        url = server.url("ranges/" + served)
        rounds = max(args.rounds, SMALL_ROUNDS if os.path.getsize(new) < SMALL_FILE else 1)
        results = []
        for max_ranges in SWEEP:
            seconds, summary = timed(rounds, lambda: command_patch(sig, old, url, out, new, args.threads, max_ranges))
            logged = last_requests(log, rounds, summary["requests"])
            statuses = sorted({status for _, status, _ in logged})
            results.append((max_ranges, seconds, summary, statuses))
            say("  --max-ranges %d on %s, blocks of %d: %d requests, %.2f s, statuses %s" % (
                max_ranges, name, block, summary["requests"], seconds, statuses))
        sweeps.append((name, block, count, share, results))
    return sweeps


def ratio(a, b):
    return a / b if b else float("inf")


def print_tables(header, rows, module_rows, sweeps, missing, rounds_used):
    print()
    print(header)
    print()
    print("missing: bytes of the newer file in blocks the older one lacks, and the ranges they make. wire / missing:"
          " bytes received (headers, multipart framing, bodies; the signature not counted; where nginx logged more"
          " body bytes sent, as when a whole-file answer is closed early, that figure) over the bytes missing, goal"
          " <= %.2f. bound: with ranges served, wire must not pass the bytes that every missing range as a part of"
          " its own would make (the ranges, each part's headers, each answer's headers and closing delimiter):"
          " nothing but multipart overhead. time / full: end to end (the command started, the seed scanned, the"
          " ranges fetched, every block verified, the file flushed and renamed) over `curl` getting the whole"
          " file at the same rate, goal < 1 where less than %d%% is missing; with %d ms a request: the same with"
          " a modelled round trip a request, which loopback does not have." % (
              WIRE_GOAL, 100 * TIME_GOAL_BELOW, ROUND_TRIP * 1000))
    print()
    print("| pair | bytes | block | server | missing | ranges | rdiff delta | wire / missing | bound | requests |"
          " time / full | with %d ms a request |" % (ROUND_TRIP * 1000))
    print("|" + "---|" * 12)
    wire_misses, time_misses = [], []
    for row in rows:
        s = row["summary"]
        wire = wire_of(row)
        wire_ratio = ratio(wire, row["missing"])
        wire_goal = "PASS" if wire_ratio <= WIRE_GOAL else "MISS"
        if row["behaviour"] == LOCATIONS[0][1]:
            bound = "%s (%+d B)" % ("PASS" if wire <= row["bound"] else "MISS", wire - row["bound"])
        else:
            bound = "n/a"
        time_ratio = row["seconds"] / row["full"]
        share = row["missing"] / row["size"] if row["size"] else 0
        if share < TIME_GOAL_BELOW:
            time_goal = "PASS" if time_ratio < 1 else "MISS"
        else:
            time_goal = "n/a, %.0f%% missing" % (100 * share)
        modelled = (row["seconds"] + ROUND_TRIP * s["requests"]) / (row["full"] + ROUND_TRIP)
        key = "%s, blocks of %d, %s" % (row["name"], row["block"], row["behaviour"])
        if wire_goal == "MISS" or bound.startswith("MISS"):
            wire_misses.append("%s: %.3f%s" % (key, wire_ratio, ", over the bound" if bound.startswith("MISS") else
                                               ", within the bound" if bound != "n/a" else ""))
        if time_goal == "MISS":
            time_misses.append("%s: %.2f" % (key, time_ratio))
        print("| %s | %d | %d | %s | %d (%.1f%%) | %d | %d | %.3f %s | %s | %d | %.2f (%.2f s / %.2f s) %s | %.2f |" % (
            row["name"], row["size"], row["block"], row["behaviour"], row["missing"], 100 * share, row["ranges"],
            row["delta"], wire_ratio, wire_goal, bound, s["requests"], time_ratio, row["seconds"], row["full"],
            time_goal, modelled))
    print()
    print("Requests as nginx's access log counts them matched the command's count in %d of %d rows."
          % (sum(r["server_requests"] == r["summary"]["requests"] for r in rows), len(rows)))
    print("Every rebuilt file equals the newer file byte for byte (%d command runs and %d module runs, each in %s"
          " round%s)." % (len(rows) + sum(len(sweep[4]) for sweep in sweeps), len(module_rows),
                         " or ".join(str(r) for r in sorted(set(rounds_used))) or "1",
                         "" if set(rounds_used) <= {1} else "s"))
    print()
    print("wire <= %.2f x missing, and with ranges served within the bound: %s" % (
        WIRE_GOAL, "PASS in every row." if not wire_misses else "MISS in %d of %d rows:" % (len(wire_misses), len(rows))))
    for line in wire_misses:
        print("- " + line)
    print()
    print("time < full download where less than %d%% is missing: %s" % (
        100 * TIME_GOAL_BELOW, "PASS in every row." if not time_misses else "MISS in %d rows:" % len(time_misses)))
    for line in time_misses:
        print("- " + line)
    if module_rows:
        print()
        print("pellorin.patch (urllib transport), ranges served, blocks of %d, beside a urllib GET of the whole file:"
              % EXTRA_BLOCK)
        print()
        print("| pair | bytes | wire / missing | requests | time | urllib GET | time / GET |")
        print("|---|---|---|---|---|---|---|")
        for name, size, summary, seconds, full in module_rows:
            lacking = summary["file_size"] - summary["bytes_reused"]
            print("| %s | %d | %.3f | %d | %.2f s | %.2f s | %.2f |" % (
                name, size, ratio(summary["bytes_received"], lacking), summary["requests"], seconds, full,
                seconds / full))
    for name, block, count, share, results in sweeps:
        print()
        print("--max-ranges on %s, blocks of %d (%d missing ranges, %.1f%% of the file), ranges served:"
              % (name, block, count, 100 * share))
        print()
        print("| --max-ranges | requests | wire | time | with %d ms a request | nginx statuses |" % (ROUND_TRIP * 1000))
        print("|---|---|---|---|---|---|")
        for max_ranges, seconds, summary, statuses in results:
            print("| %d | %d | %d | %.2f s | %.2f s | %s |" % (
                max_ranges, summary["requests"], summary["bytes_received"], seconds,
                seconds + ROUND_TRIP * summary["requests"], ", ".join(map(str, statuses))))
    for why in missing:
        print("Left out: %s." % why)
    print(flush=True)


if __name__ == "__main__":
    main()
