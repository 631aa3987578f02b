"""Coverage on real file pairs: what each scan order finds beside what
`rdiff delta` reuses.

Takes pairs of files from this machine that differ by real edits (two
versions of a Debian package in the apt cache, a large binary with small
inserts, a compiler binary edited in place, a log with lines inserted, a tar
of a header directory with one member changed, a source file edited), writes
signatures of the older file at several block sizes and prints, side by side,
the bytes of it that order="increasing" and order="any" cover, the bytes of
it that `rdiff delta` reuses (the union of the ranges its delta copies, each
byte once, read from the delta file itself), the same counting every block
equal to a reused one, the bytes of the newer file that delta makes by
copying (rdiff's own statistics, a range counted each time it is copied),
and the time of both orders at 1 thread and at every core (threads=0).  Beside them the floor: the bytes of the
older file (the described one) in blocks that occur nowhere in the newer
(the target), found here by hashing every window of the newer file with a
polynomial hash of numpy's (no Adler-32, no MD4) and comparing the bytes of
every hit, so that no scan's code decides it.  Goals: the any order leaves
missing exactly the floor and covers at least the distinct bytes rdiff
reuses in every case, and costs at most 1.5x the increasing order's time,
at 1 thread and at every core.  A pair whose files are missing is left
out, saying so.  Every delta must rebuild its newer file from the older one, or the run
stops.

    python3 bench/real_data.py [--rounds N] [--quick] [--data DIR]
"""
import argparse
import bz2
import gzip
import io
import lzma
import glob
import os
import random
import re
import shutil
import subprocess
import tarfile
import tempfile
import time

import common
from common import MIB, measure

BLOCK_SIZES = (512, 1024, 4096, 16384)
APT_CACHE = "/var/cache/apt/archives"


def say(text):
    print(text, flush=True)


# ---------------------------------------------------------------- pairs

def deb_data_tar(deb_path):
    """The uncompressed data.tar of a .deb (an ar archive), or None when its
    compression is one this interpreter cannot undo."""
    with open(deb_path, "rb") as f:
        if f.read(8) != b"!<arch>\n":
            return None
        while True:
            header = f.read(60)
            if len(header) < 60:
                return None
            name = header[:16].decode("ascii", "replace").strip().rstrip("/")
            size = int(header[48:58].decode("ascii").strip())
            if name.startswith("data.tar"):
                payload = f.read(size)
                if name == "data.tar":
                    return payload
                for suffix, module in ((".xz", lzma), (".gz", gzip), (".bz2", bz2)):
                    if name.endswith(suffix):
                        return module.decompress(payload)
                return None
            f.seek(size + (size & 1), io.SEEK_CUR)


def version_sorted(paths):
    """Oldest version first, as dpkg orders them (file names carry the version)."""
    def older(a, b):
        version_a, version_b = a.split("_")[1], b.split("_")[1]
        done = subprocess.run(["dpkg", "--compare-versions", version_a, "lt", version_b],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return done.returncode == 0
    paths = list(paths)
    if len(paths) == 2 and shutil.which("dpkg"):
        return paths if older(os.path.basename(paths[0]), os.path.basename(paths[1])) else paths[::-1]
    return sorted(paths)


def package_version_pairs(work, most):
    """Two cached versions of one package: their data.tar, older and newer."""
    if not os.path.isdir(APT_CACHE):
        return [], "no %s" % APT_CACHE
    by_package = {}
    for name in os.listdir(APT_CACHE):
        if name.endswith(".deb") and name.count("_") == 2:
            by_package.setdefault(name.split("_")[0], []).append(os.path.join(APT_CACHE, name))
    found = [(max(os.path.getsize(p) for p in paths), package, paths)
             for package, paths in by_package.items() if len(paths) == 2]
    pairs = []
    for _, package, paths in sorted(found, reverse=True):
        old, new = version_sorted(paths)
        old_tar, new_tar = deb_data_tar(old), deb_data_tar(new)
        if old_tar is None or new_tar is None or old_tar == new_tar:
            continue
        versions = [os.path.basename(p).split("_")[1] for p in (old, new)]
        old_path = os.path.join(work, "%s-old.tar" % package)
        new_path = os.path.join(work, "%s-new.tar" % package)
        for path, data in ((old_path, old_tar), (new_path, new_tar)):
            with open(path, "wb") as f:
                f.write(data)
        pairs.append(("%s %s -> %s, data.tar" % (package, versions[0], versions[1]), old_path, new_path))
        if len(pairs) == most:
            break
    return pairs, None if pairs else "no package with two versions in %s" % APT_CACHE


def library_versions_pair(work):
    """Two major versions of LLVM's shared library, when the machine has both
    (clang pulls one in; another toolchain may bring the next)."""
    found = sorted({os.path.realpath(p) for p in glob.glob("/usr/lib/x86_64-linux-gnu/libLLVM-*.so.1")},
                   key=lambda p: int(re.sub(r"\D", "", os.path.basename(p).split(".")[0]) or 0))
    if len(found) < 2:
        return None, "fewer than two versions of libLLVM"
    old, new = found[-2], found[-1]
    return ("%s -> %s" % (os.path.basename(old), os.path.basename(new)), old, new), None


def binary_pairs(work, quick):
    pairs, missing = [], []
    library = common.biggest_file(common.shared_libraries(), (40 if quick else 128) * MIB)
    if library:
        copy = os.path.join(work, "library-old.so")
        shutil.copyfile(library, copy)
        pairs.append(("%s + 20 inserts" % os.path.basename(library), copy,
                      common.edited_copy(copy, os.path.join(work, "library-new.so"), 20)))
    else:
        missing.append("no shared library under /usr/lib")
    # The C++ compiler proper (g++ is a build dependency), else the largest program.
    compiler = "/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus"
    if not os.path.isfile(compiler):
        compiler = common.biggest_file((os.path.join("/usr/bin", n) for n in os.listdir("/usr/bin")), 64 * MIB)
    if compiler:
        copy = os.path.join(work, "program-old")
        shutil.copyfile(compiler, copy)
        pairs.append(("%s, 10 inserts, 5 deletions, 5 overwrites" % os.path.basename(compiler), copy,
                      common.edited_copy(copy, os.path.join(work, "program-new"), 10, 5, 5, seed=2)))
    else:
        missing.append("no program to edit")
    return pairs, missing


def log_pair(work):
    """A log with lines inserted here and there and more appended, as a log grows."""
    for source in ("/var/log/dpkg.log", "/var/log/apt/history.log", "/var/log/alternatives.log"):
        if os.path.isfile(source) and os.path.getsize(source) > 64 * 1024:
            break
    else:
        return None, "no log of 64 KiB or more in /var/log"
    with open(source, "rb") as f:
        lines = f.read().splitlines(True)
    rng = random.Random(3)
    new_lines = list(lines)
    for _ in range(40):
        at = rng.randrange(len(new_lines))
        new_lines.insert(at, b"2026-12-20 10:%02d:%02d status half-configured pellorin:amd64 0.%d\n" % (
            rng.randrange(60), rng.randrange(60), rng.randrange(100)))
    new_lines.extend(rng.choice(lines) for _ in range(200))
    old_path, new_path = os.path.join(work, "log-old"), os.path.join(work, "log-new")
    with open(old_path, "wb") as f:
        f.writelines(lines)
    with open(new_path, "wb") as f:
        f.writelines(new_lines)
    return ("%s + 40 lines inserted, 200 appended" % source, old_path, new_path), None


def header_directory():
    for directory in ("/usr/include/c++/12", os.path.dirname(os.__file__)):
        if os.path.isdir(directory):
            return directory
    return None


def tar_of(directory, path, changed=None, change=None):
    """A tar of `directory`, members sorted and their metadata fixed so that
    two tars differ only where the contents do; `change` edits the member
    named `changed`."""
    members = []
    for root, dirs, names in os.walk(directory):
        dirs.sort()
        for name in sorted(names):
            full = os.path.join(root, name)
            if os.path.isfile(full) and not os.path.islink(full):
                members.append(full)
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT) as tar:
        for full in members:
            with open(full, "rb") as f:
                data = f.read()
            name = os.path.relpath(full, directory)
            if name == changed:
                data = change(data)
            info = tarfile.TarInfo(name)
            info.size, info.mtime, info.mode = len(data), 1700000000, 0o644
            tar.addfile(info, io.BytesIO(data))
    return members


def tar_pair(work):
    directory = header_directory()
    if directory is None:
        return None, "no header directory to tar"
    old_path, new_path = os.path.join(work, "tree-old.tar"), os.path.join(work, "tree-new.tar")
    members = tar_of(directory, old_path)
    # The member in the middle of the archive gains a paragraph in its middle.
    middle = os.path.relpath(members[len(members) // 2], directory)

    def change(data):
        at = data.find(b"\n", len(data) // 2) + 1
        return data[:at] + b"/* An edit in the middle of this member, one paragraph long,\n   moving everything after it. */\n" + data[at:]
    tar_of(directory, new_path, middle, change)
    return ("tar of %s, %s edited" % (directory, middle), old_path, new_path), None


def source_pair(work):
    """A source file edited as a change does: a function removed, lines
    inserted, a name changed on a few lines."""
    candidates = ["/usr/include/c++/12/bits/basic_string.h", os.path.join(os.path.dirname(os.__file__), "typing.py")]
    source = next((c for c in candidates if os.path.isfile(c)), None)
    if source is None:
        return None, "no large source file"
    with open(source, "rb") as f:
        lines = f.read().splitlines(True)
    rng = random.Random(4)
    new_lines = list(lines)
    cut = rng.randrange(len(new_lines) // 4, len(new_lines) // 2)
    del new_lines[cut:cut + 40]
    for _ in range(12):
        at = rng.randrange(len(new_lines))
        new_lines.insert(at, b"    // checked again here: the caller may have moved the buffer\n")
    for _ in range(8):
        at = rng.randrange(len(new_lines))
        new_lines[at] = new_lines[at].replace(b"_M_", b"_m_")
    old_path, new_path = os.path.join(work, "source-old"), os.path.join(work, "source-new")
    with open(old_path, "wb") as f:
        f.writelines(lines)
    with open(new_path, "wb") as f:
        f.writelines(new_lines)
    return ("%s, 40 lines removed, 12 inserted, 8 edited" % os.path.basename(source), old_path, new_path), None


def all_pairs(work, quick):
    pairs, missing = [], []
    found, why = package_version_pairs(work, 1 if quick else 3)
    pairs += found
    if why:
        missing.append(why)
    found, why = binary_pairs(work, quick)
    pairs += found
    missing += why
    makers = [log_pair, tar_pair, source_pair] + ([] if quick else [library_versions_pair])
    for make in makers:
        pair, why = make(work)
        if pair:
            pairs.append(pair)
        else:
            missing.append(why)
    return pairs, missing


# ---------------------------------------------------------------- the floor

# Hash of a window w of S bytes: sum of w[i] * BASE^(S-1-i) mod 2^64.  With
# BASE odd it has an inverse mod 2^64, so that with Q[k] = sum_{j<k} t[j] *
# INV^j the window at q is BASE^(S-1+q) * (Q[q+S] - Q[q]): one cumulative
# sum gives every window's hash, numpy's uint64 wrapping as mod 2^64 wants.
HASH_BASE = 0x9E3779B97F4A7C15
HASH_INVERSE = pow(HASH_BASE, -1, 1 << 64)
HASH_CHUNK = 1 << 22


def window_hashes(data, size, chunk):
    """(first offset, hashes of the windows of `size` bytes from there) for
    every window of data, `chunk` offsets at a time."""
    import numpy

    def power_table(base, count):
        table = numpy.empty(count, dtype=numpy.uint64)
        table[0] = 1
        if count > 1:
            table[1:] = base
            numpy.cumprod(table[1:], out=table[1:])
        return table
    with numpy.errstate(over="ignore"):
        inverse = power_table(HASH_INVERSE, chunk + size)
        forward = power_table(HASH_BASE, chunk + size) * numpy.uint64(pow(HASH_BASE, size - 1, 1 << 64))
        for first in range(0, len(data) - size + 1, chunk):
            piece = numpy.frombuffer(data, dtype=numpy.uint8, count=min(len(data) - first, chunk + size - 1),
                                     offset=first)
            windows = len(piece) - size + 1
            q = numpy.zeros(len(piece) + 1, dtype=numpy.uint64)
            numpy.cumsum(piece.astype(numpy.uint64) * inverse[:len(piece)], out=q[1:])
            yield first, (q[size:size + windows] - q[:windows]) * forward[:windows]


def floor_bytes(described, target, block_size):
    """Bytes of `described` (read whole) in blocks of `block_size` that occur
    at no offset of `target`: its full blocks looked up among the hashes of
    every window of the target, each hit's bytes compared; the short last
    block by bytes.find."""
    import numpy
    full = len(described) // block_size
    last = len(described) - full * block_size
    found = numpy.zeros(full, dtype=bool)
    if full and len(target) >= block_size:
        # Chunks of whole blocks, so that each starts at a block.
        chunk = max(block_size, HASH_CHUNK - HASH_CHUNK % block_size)
        hashes = numpy.concatenate([h[::block_size] for first, h in window_hashes(described[:full * block_size],
                                                                                  block_size, chunk)])[:full]
        order = numpy.argsort(hashes, kind="stable")
        sorted_hashes = hashes[order]
        for first, windows in window_hashes(target, block_size, HASH_CHUNK):
            hit = numpy.isin(windows, sorted_hashes)
            if not hit.any():
                continue
            offsets = numpy.nonzero(hit)[0]
            values, at = numpy.unique(windows[offsets], return_index=True)
            for value, offset in zip(values.tolist(), (offsets[at] + first).tolist()):
                lo = int(numpy.searchsorted(sorted_hashes, numpy.uint64(value), side="left"))
                hi = int(numpy.searchsorted(sorted_hashes, numpy.uint64(value), side="right"))
                window = target[offset:offset + block_size]
                for block in order[lo:hi].tolist():
                    if found[block]:
                        continue
                    data = described[block * block_size:(block + 1) * block_size]
                    # A hash shared by other bytes: the block is looked for whole.
                    found[block] = data == window or target.find(data) >= 0
    missing = int(full - found.sum()) * block_size
    if last and target.find(described[full * block_size:]) < 0:
        missing += last
    return missing


# ---------------------------------------------------------------- rdiff's delta

def check_delta_reading(work):
    """Reads the delta of a pair built to need every kind of command the
    real pairs do (copies with offsets of one, two and four bytes, a block
    copied twice, literals short and long) and whose older file has two
    equal blocks, checks the rebuild against `rdiff patch` and the figures
    against the construction: a wrong reading stops the run before any
    figure is printed."""
    rng = random.Random(5)
    block = 1024
    old = bytearray(common.random_bytes(rng, 300000))    # 292 blocks and a last one of 992 bytes
    old[10 * block:11 * block] = old[3 * block:4 * block]
    old = bytes(old)
    far = old[200 * block:257 * block]            # offsets past 65535: four-byte offsets
    tail = old[292 * block:]
    new = old[:4 * block] + old[:4 * block] + b"x" + common.random_bytes(rng, 70000) + far + b"yz" + tail
    old_path, new_path = os.path.join(work, "probe-old"), os.path.join(work, "probe-new")
    for path, data in ((old_path, old), (new_path, new)):
        with open(path, "wb") as f:
            f.write(data)
    rsig = common.rdiff_signature(old_path, block)
    delta_path, patched_path = os.path.join(work, "probe.delta"), os.path.join(work, "probe-patched")
    subprocess.run(["rdiff", "-f", "delta", rsig, new_path, delta_path], check=True)
    subprocess.run(["rdiff", "-f", "patch", old_path, delta_path, patched_path], check=True)
    with open(delta_path, "rb") as f:
        delta = f.read()
    with open(patched_path, "rb") as f:
        patched = f.read()
    commands = common.delta_commands(delta)
    rebuilt = b"".join(old[start:start + length] if kind == "copy" else delta[start:start + length]
                       for kind, start, length in commands)
    figures = common.rdiff_reuse(rsig, block, old_path, new_path, work)
    # Blocks 0-3 (copied twice), block 10 (equal to block 3: counted by the
    # second figure only), the far run and the last block.
    distinct = 4 * block + len(far) + len(tail)
    expected = (distinct, distinct + block, distinct + 4 * block)
    if rebuilt != patched or patched != new or figures != expected:
        raise SystemExit("reading rdiff's delta went wrong on a pair built for it: rebuilt %s rdiff patch, "
                         "reuse %r where the construction gives %r"
                         % ("matches" if rebuilt == patched else "differs from", figures, expected))
    for path in (old_path, new_path, rsig, delta_path, patched_path):
        os.remove(path)


# ---------------------------------------------------------------- the run

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="fewer and smaller pairs")
    parser.add_argument("--data", help="keep the pairs and signatures in DIR instead of a temporary directory")
    args = parser.parse_args()
    work = os.path.abspath(args.data) if args.data else tempfile.mkdtemp(prefix="pellorin-real-")
    os.makedirs(work, exist_ok=True)
    try:
        run(args, work)
    finally:
        if not args.data:
            shutil.rmtree(work, ignore_errors=True)


def run(args, work):
    import pellorin
    levels, _ = common.vector_levels()
    level = os.environ.get("PELLORIN_SIMD") or levels[-1]
    takes = common.capabilities(pellorin, common.make_probes(work))
    takes_order = takes["order"] == "supported"
    takes_threads = takes["threads"]
    rdiff = common.have("rdiff")
    cores = common.usable_cores()
    # Every core as the default call has them: threads=0, where the build
    # takes the keyword and the machine has more than one.
    every_core = takes_threads and cores > 1
    header = "# Real file pairs: %s, %s, 1 thread%s; order=\"any\": %s; %s" % (
        common.cpu_name(), level, " and every core (%d, threads=0)" % cores if every_core else "",
        takes["order"], "rdiff present" if rdiff else "rdiff not installed")
    say(header)
    if rdiff:
        check_delta_reading(work)
    pairs, missing = all_pairs(work, args.quick)
    for why in missing:
        say("left out: %s" % why)

    def scan(sig, target, order, threads=1):
        # Small files are scanned several times a round, so that a round
        # lasts long enough for the clock and the ratio means something.
        calls = max(1, 4 * MIB // max(1, os.path.getsize(target)))

        def run_once(check):
            extra = {"threads": threads} if takes_threads else {}
            if takes_order:
                extra["order"] = order
            result = None
            start = time.perf_counter()
            for _ in range(calls):
                result = pellorin.wsync(sig, target, **extra)
            reply = {"seconds": (time.perf_counter() - start) / calls}
            if check:
                reply["covered"] = common.covered_bytes(result)
                reply["result"] = result
            return reply
        return run_once

    rows = []
    for name, old, new in pairs:
        size = os.path.getsize(old)
        say("%s: %d bytes, then %d" % (name, size, os.path.getsize(new)))
        with open(old, "rb") as f:
            old_bytes = f.read()
        with open(new, "rb") as f:
            new_bytes = f.read()
        for block in BLOCK_SIZES:
            floor = floor_bytes(old_bytes, new_bytes, block)
            sig = common.signature(old, block)
            orders = ["increasing"] + (["any"] if takes_order else [])
            contenders = [((order, 1), scan(sig, new, order)) for order in orders]
            if every_core:
                contenders += [((order, 0), scan(sig, new, order, 0)) for order in orders]
            results = measure(contenders, args.rounds)
            for order in orders:
                if every_core and results[(order, 0)]["result"] != results[(order, 1)]["result"]:
                    raise SystemExit("%s, blocks of %d, order=%r: the result at every core differs from the one"
                                     " at 1 thread" % (name, block, order))
            distinct = equal = copies = None
            if rdiff:
                try:
                    distinct, equal, copies = common.rdiff_reuse(common.rdiff_signature(old, block), block,
                                                                 old, new, work)
                except RuntimeError as error:
                    raise SystemExit("%s, blocks of %d: %s" % (name, block, error))
            increasing = results[("increasing", 1)]
            anywhere = results.get(("any", 1))

            def seconds(order, threads):
                entry = results.get((order, threads))
                return entry["seconds"] if entry else None
            row = (name, size, block, increasing["covered"], anywhere["covered"] if anywhere else None, distinct,
                   equal, copies, increasing["seconds"], seconds("any", 1), floor,
                   seconds("increasing", 0), seconds("any", 0))
            rows.append(row)
            say("  blocks of %5d: increasing %s, any %s, rdiff reuses %s (%s with equal blocks, copies %s),"
                " floor %s missing" % (block, share(row[3], size), share(row[4], size), share(distinct, size),
                                       share(equal, size), share(copies, size), share(floor, size)))
    print_table(header, rows, missing, takes["order"], cores if every_core else None)


def share(count, size):
    if count is None:
        return "-"
    return "%.1f%%" % (100.0 * count / size) if size else "-"


def slower_than_increasing(t_any, t_increasing):
    """The any order's time over the increasing order's, judged against 1.5x."""
    if t_any is None or t_increasing is None:
        return "n/a"
    ratio = t_any / t_increasing
    return "%.2fx %s" % (ratio, "PASS" if ratio <= 1.5 else "MISS")


def print_table(header, rows, missing, order_state, cores):
    print()
    print(header)
    print()
    print("Coverage: bytes of the older file that the newer one is found to hold, each once, as a share of the"
          " older file. rdiff reuses: the bytes of the older file in the ranges its delta copies, each once;"
          " with equal blocks: the same, counting too every block equal to a reused one (rdiff names one of"
          " equal blocks, a scan reports them all); rdiff copies: the bytes of the newer file its delta makes by"
          " copying (a range copied twice counts twice). Floor: the bytes of the older file in blocks that occur"
          " nowhere in the newer one, the least any scan can leave missing; any missing: the older file's bytes"
          " in blocks order=\"any\" did not find. All as a share of the older file. Times: the median of the"
          " rounds, at 1 thread, and at every core (threads=0, %s)." % (
              "%d cores" % cores if cores else "not run: one core, or no threads= keyword"))
    print()
    print("| pair | bytes | block | increasing | any | rdiff reuses (distinct) | with equal blocks | rdiff copies |"
          " any >= rdiff reuses | floor | any missing | any at floor | increasing time | any time |"
          " any / increasing | increasing time, every core | any time, every core | any / increasing, every core |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    coverage_met = time_met = floor_met = floor_judged = 0
    every_core_met = every_core_judged = 0
    short_of_equal = []
    judged = 0
    for (name, size, block, increasing, anywhere, reused, equal, copies, t_increasing, t_any, floor,
         t_increasing_all, t_any_all) in rows:
        missing_any = None if anywhere is None else size - anywhere
        if missing_any is None:
            at_floor = "n/a"
        else:
            floor_judged += 1
            floor_met += missing_any == floor
            at_floor = "PASS" if missing_any == floor else "MISS (%+d bytes)" % (missing_any - floor)
        if anywhere is None or reused is None:
            covers = "n/a"
        else:
            covers = "PASS" if anywhere >= reused else "MISS"
        slower = slower_than_increasing(t_any, t_increasing)
        slower_all = slower_than_increasing(t_any_all, t_increasing_all)
        if t_any_all is not None and t_increasing_all is not None:
            every_core_judged += 1
            every_core_met += t_any_all <= 1.5 * t_increasing_all
        if anywhere is not None and reused is not None:
            judged += 1
            coverage_met += anywhere >= reused
            if anywhere < equal:
                short_of_equal.append("%s at %d (%d bytes short)" % (name, block, equal - anywhere))
            time_met += t_any <= 1.5 * t_increasing
        def shown(t):
            return "%.4f s" % t if t is not None else "-"
        shown_any_all = shown(t_any_all) if t_any_all is not None or t_increasing_all is None else order_state
        print("| %s | %d | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %.4f s | %s | %s | %s | %s | %s |" % (
            name, size, block, share(increasing, size), share(anywhere, size), share(reused, size),
            share(equal, size), share(copies, size), covers, share(floor, size), share(missing_any, size), at_floor,
            t_increasing, "%.4f s" % t_any if t_any is not None else order_state, slower,
            shown(t_increasing_all), shown_any_all, slower_all))
    print()
    if floor_judged:
        print("order=\"any\" leaves missing exactly the floor in %d of %d cases." % (floor_met, floor_judged))
    if judged:
        print("order=\"any\" covers at least the distinct bytes rdiff reuses in %d of %d cases; costs at most"
              " 1.5x the increasing order in %d of %d at 1 thread%s." % (
                  coverage_met, judged, time_met, judged,
                  ", in %d of %d at every core (%d)" % (every_core_met, every_core_judged, cores)
                  if every_core_judged else ", not judged at every core"))
        print("order=\"any\" covers at least rdiff's reuse with equal blocks counted in %d of %d cases%s"
              % (judged - len(short_of_equal), judged,
                 "; short of it: %s." % "; ".join(short_of_equal) if short_of_equal else "."))
    else:
        print("No goal judged: %s." % ("order=\"any\" " + order_state if rows else "no pairs"))
    if any(row[5] is not None for row in rows):
        print("Every rdiff delta was read from its file and rebuilt its newer file from the older one byte for byte.")
    for why in missing:
        print("Left out: %s." % why)
    print(flush=True)


if __name__ == "__main__":
    main()
