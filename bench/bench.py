"""pellorin against its peers and its floors.

Makes its own data under bench/data, then for every case runs a warm-up and
several rounds that alternate pellorin and its reference, and prints the
median times, their ratio and the goal.  Only ratios measured in one run
mean anything on a shared machine.  Writes bench/throughput.png.

    python3 bench/bench.py [--rounds N] [--quick] [--crafted]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import random
import time
import zlib

import pellorin

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
MIB = 1 << 20


def pellorin_command():
    found = shutil.which("pellorin")
    if not found:
        sys.exit("the pellorin command is missing: pip install . first")
    return found


def make_random(name, size):
    path = os.path.join(DATA, name)
    if not os.path.exists(path) or os.path.getsize(path) != size:
        # Only randomness matters here, not reproducibility: os.urandom is fast.
        with open(path + ".part", "wb") as f:
            left = size
            while left:
                n = min(left, 16 * MIB)
                f.write(os.urandom(n))
                left -= n
        os.replace(path + ".part", path)
    return path


def make_zeros(name, size):
    path = os.path.join(DATA, name)
    if not os.path.exists(path) or os.path.getsize(path) != size:
        with open(path, "wb") as f:
            f.write(bytes(size))
    return path


def signature(path, block_size):
    out = "%s.%d.sig" % (path, block_size)
    if not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(path):
        subprocess.run([pellorin_command(), "signature", path, "--block-size", str(block_size), "-o", out],
                       check=True)
    return out


def rdiff_signature(path):
    out = path + ".rdiff.sig"
    if not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(path):
        subprocess.run(["rdiff", "-f", "signature", "-H", "md4", "-R", "rollsum", "-b", "4096", path, out], check=True)
    return out


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def alternate(first, second, rounds):
    """Median seconds of two actions run in alternation after one warm-up each."""
    first()
    second()
    a, b = [], []
    for _ in range(rounds):
        a.append(timed(first))
        b.append(timed(second))
    return statistics.median(a), statistics.median(b)


def read_adler(path):
    with open(path, "rb") as f:
        zlib.adler32(f.read())


def read_md4(path):
    subprocess.run(["openssl", "dgst", "-md4", "-provider", "legacy", "-provider", "default", path],
                   check=True, stdout=subprocess.DEVNULL)


def rdiff_delta(rsig, target):
    subprocess.run(["rdiff", "-f", "delta", rsig, target, "/dev/null"], check=True)


def peak_rss_kib(code):
    """Peak resident size of a fresh interpreter running `code`, the least of three runs."""
    return min(_peak_rss_once(code) for _ in range(3))


def _peak_rss_once(code):
    # VmHWM, not ru_maxrss: the latter carries over the parent's peak through
    # fork and exec, and this parent holds whole targets in memory.
    done = subprocess.run([sys.executable, "-c", code + "\nprint([l.split()[1] for l in open('/proc/self/status')"
                           " if l.startswith('VmHWM:')][0])"], check=True, capture_output=True, text=True)
    return int(done.stdout.split()[-1])


# ---------------------------------------------------------------- crafted signatures
#
# A signature comes from elsewhere, so these are made as an attacker would,
# knowing every hash the index uses: the multiplier that orders the index
# (and placed the open-addressing slots of earlier builds), and the two
# filter hashes.  Each crafted case runs beside a calm twin of the same
# sizes, and the goal is the ratio.

MIX = 0x9E3779B1
MIX_INVERSE = pow(MIX, -1, 1 << 32)
THIRD = 0xC2B2AE35
THIRD_INVERSE = pow(THIRD, -1, 1 << 32)
MASK32 = 0xFFFFFFFF


def log2_ceil(n):
    return max(0, (n - 1).bit_length()) if n > 0 else 0


def unmix(key):
    """The weak sum whose mixed key is `key`."""
    return (key * MIX_INVERSE) & MASK32


def third_hash(weak):
    return ((weak ^ (weak >> 13)) * THIRD) & MASK32


def un_third(value):
    x = (value * THIRD_INVERSE) & MASK32
    return x ^ (x >> 13) ^ (x >> 26)  # undoes w ^ (w >> 13)


def second_filter_twin(weak, distinct):
    """A weak sum other than `weak` that sets the same bit of the second filter."""
    shift = 32 - min(23, max(9, log2_ceil(distinct * 32)))
    twin = un_third((third_hash(weak) >> shift << shift) | ((third_hash(weak) + 1) & ((1 << shift) - 1)))
    assert twin != weak and third_hash(twin) >> shift == third_hash(weak) >> shift
    return twin


def write_signature(path, block_size, weak_sums, digests=None, rng=None):
    """Signature text for the given weak sums; random digests unless given."""
    rng = rng or random.Random(1)
    digests = digests or ["%032x" % rng.getrandbits(128) for _ in weak_sums]
    with open(path, "w") as f:
        f.write("# BlockSize\n%d\n# LastBlockSize\n%d\n# BlockNum\n%d\n# FileSize\n%d\n# WeakHash\n" % (
            block_size, block_size, len(weak_sums), block_size * len(weak_sums)))
        f.write("".join("%d\n" % w for w in weak_sums))
        f.write("# StrongHash\n")
        f.write("".join(d + "\n" for d in digests))
    return path


def one_probe_run(count, slot_bits):
    """`count` distinct weak sums whose home slots under the old open
    addressing (top slot_bits bits of w * MIX) are a few neighbours: one run."""
    low = 32 - slot_bits
    first_home = 12345
    return [unmix(((first_home + i // (1 << low)) << low) | (i % (1 << low))) for i in range(count)]


def shared_top_bits(weak, count, bits):
    """`count` weak sums other than `weak` whose mixed keys share its top `bits` bits:
    one open-addressing cluster around its home once, one directory group now,
    and the filter word it reads saturated."""
    key = (weak * MIX) & MASK32
    top = key >> (32 - bits) << (32 - bits)
    keys = [top | i for i in range(count + 1) if top | i != key][:count]
    return [unmix(k) for k in keys]


def periodic_file(name, size, period):
    path = os.path.join(DATA, name)
    if not os.path.exists(path) or os.path.getsize(path) != size:
        unit = random.Random(period).randbytes(period)
        with open(path, "wb") as f:
            f.write((unit * (size // period + 1))[:size])
    return path


def crafted_cases(quick):
    """(name, signature, crafted target, calm signature, calm target) rows."""
    block = 4096
    cases = []
    tiny = os.path.join(DATA, "three.bin")
    with open(tiny, "wb") as f:
        f.write(b"abc")
    empty = os.path.join(DATA, "empty.bin")
    open(empty, "wb").close()
    count = 200000
    run_sig = write_signature(os.path.join(DATA, "crafted_run.sig"), block,
                              one_probe_run(count, log2_ceil(2 * count)))
    calm_sig = write_signature(os.path.join(DATA, "calm_run.sig"), block,
                               [random.Random(2).getrandbits(32) for _ in range(count)])
    cases.append(("200k sums, one old probe run (3 B)", run_sig, tiny, calm_sig, tiny))
    cases.append(("200k sums, one old probe run (0 B)", run_sig, empty, calm_sig, empty))

    zero_mib = 1 if quick else 4
    zeros = make_zeros("zeros_%d.bin" % zero_mib, zero_mib * MIB)
    random_same = make_random("random_%d.bin" % zero_mib, zero_mib * MIB)
    zero_sum = zlib.adler32(bytes(block))
    cluster = shared_top_bits(zero_sum, 65535, 16)
    cluster.append(second_filter_twin(zero_sum, len(cluster) + 1))
    cluster_sig = write_signature(os.path.join(DATA, "crafted_cluster.sig"), block, cluster)
    cases.append(("64 Ki sums at the zero sum's key (%d MiB zeros)" % zero_mib, cluster_sig, zeros, cluster_sig,
                  random_same))

    big_mib = 4 if quick else 16
    big_zeros = make_zeros("zeros_%d.bin" % big_mib, big_mib * MIB)
    big_random = make_random("random_%d.bin" % big_mib, big_mib * MIB)
    two = write_signature(os.path.join(DATA, "crafted_two.sig"), block, [zero_sum] * 2)
    cases.append(("2 zero-sum blocks, wrong digest (%d MiB zeros)" % big_mib, two, big_zeros, two, big_random))
    many = write_signature(os.path.join(DATA, "crafted_many.sig"), block, [zero_sum] * 100000)
    cases.append(("100k zero-sum blocks (%d MiB zeros)" % big_mib, many, big_zeros, many, big_random))

    for period in (7, 64, 1000):
        data = periodic_file("period_%d_%d.bin" % (period, big_mib), big_mib * MIB, period)
        with open(data, "rb") as f:
            head = f.read(block + period)
        phases = [zlib.adler32(head[i:i + block]) for i in range(period)]
        sig = write_signature(os.path.join(DATA, "crafted_period_%d.sig" % period), block, phases * 2)
        cases.append(("period %d, every phase's sum (%d MiB)" % (period, big_mib), sig, data, sig, big_random))
    return cases


rows = []


def report(case, ours, reference_name, theirs, goal, met):
    rows.append((case, ours, reference_name, theirs, goal, met))
    print("%-50s %9.4f s  %-26s %9.4f s  %7.2f  %-24s %s" % (
        case, ours, reference_name, theirs, ours / theirs, goal, "met" if met else "MISSED"), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="smaller data, fewer sizes")
    parser.add_argument("--crafted", action="store_true", help="only the crafted signatures and their twins")
    args = parser.parse_args()
    os.makedirs(DATA, exist_ok=True)
    if args.crafted:
        print("%-50s %11s  %-26s %11s  %7s  %-24s" % ("case", "pellorin", "reference", "time", "ratio", "goal"))
        for case, crafted_sig, crafted_target, calm_sig, calm_target in crafted_cases(args.quick):
            ours, theirs = alternate(lambda: pellorin.wsync(crafted_sig, crafted_target),
                                     lambda: pellorin.wsync(calm_sig, calm_target), args.rounds)
            report(case, ours, "calm twin", theirs, "<= 3x calm", ours <= 3 * theirs)
        return
    for tool in ("rdiff", "openssl"):
        if not shutil.which(tool):
            sys.exit("%s is missing (apt-get install rdiff openssl)" % tool)

    size = 32 * MIB if args.quick else 128 * MIB
    described = make_random("described.bin", size)
    other = make_random("other.bin", size)
    sig = signature(described, 4096)
    rsig = rdiff_signature(described)
    print("%-50s %11s  %-26s %11s  %7s  %-24s" % ("case", "pellorin", "reference", "time", "ratio", "goal"))

    # No match: nothing of the described file is in the target.
    ours, theirs = alternate(lambda: pellorin.wsync(sig, other), lambda: rdiff_delta(rsig, other), args.rounds)
    report("no match (%d MiB)" % (size // MIB), ours, "rdiff delta", theirs, "<= 1/20 of rdiff", ours * 20 <= theirs)
    ours, floor = alternate(lambda: pellorin.wsync(sig, other), lambda: read_adler(other), args.rounds)
    report("no match", ours, "floor read + adler32", floor, "<= 2.0x floor", ours <= 2.0 * floor)

    # Full match: the target is the described file.
    ours, theirs = alternate(lambda: pellorin.wsync(sig, described), lambda: rdiff_delta(rsig, described),
                             args.rounds)
    report("full match", ours, "rdiff delta", theirs, "<= 1/2 of rdiff", ours * 2 <= theirs)
    ours, floor = alternate(lambda: pellorin.wsync(sig, described), lambda: read_md4(described), args.rounds)
    report("full match", ours, "floor read + md4", floor, "<= 1.3x floor", ours <= 1.3 * floor)

    # Repetitive: every block the same, so every block shares one weak sum.
    zeros = make_zeros("zeros.bin", 32 * MIB)
    small_random = make_random("random32.bin", 32 * MIB)
    zsig, rsig32 = signature(zeros, 64), signature(small_random, 64)
    ours, theirs = alternate(lambda: pellorin.wsync(zsig, zeros), lambda: pellorin.wsync(rsig32, small_random),
                             args.rounds)
    report("repetitive (32 MiB zeros, 64)", ours, "random 32 MiB, blocks of 64", theirs, "<= 2x random",
           ours <= 2 * theirs)

    # Crafted signatures beside their calm twins: the same sizes, random
    # weak sums or a random target.
    for case, crafted_sig, crafted_target, calm_sig, calm_target in crafted_cases(args.quick):
        ours, theirs = alternate(lambda: pellorin.wsync(crafted_sig, crafted_target),
                                 lambda: pellorin.wsync(calm_sig, calm_target), args.rounds)
        report(case, ours, "calm twin", theirs, "<= 3x calm", ours <= 3 * theirs)

    # Small call: the ten-byte example.
    small_sig = os.path.join(DATA, "abcdefghij.sig")
    small_target = os.path.join(DATA, "small.bin")
    with open(os.path.join(DATA, "abcdefghij.bin"), "wb") as f:
        f.write(b"abcdefghij")
    subprocess.run([pellorin_command(), "signature", os.path.join(DATA, "abcdefghij.bin"), "--block-size", "4",
                    "-o", small_sig], check=True)
    with open(small_target, "wb") as f:
        f.write(b"XXabcdefghij")
    calls = 5000

    def many_calls():
        for _ in range(calls):
            pellorin.wsync(small_sig, small_target)

    def many_reads():
        for _ in range(calls):
            with open(small_sig, "rb") as f:
                f.read()
            with open(small_target, "rb") as f:
                f.read()

    ours, theirs = alternate(many_calls, many_reads, args.rounds)
    report("small call (x%d)" % calls, ours, "two open().read()", theirs, "<= 1.5x reads", ours <= 1.5 * theirs)

    # Memory: peak resident size of the no-match call above a bare interpreter.
    bare = peak_rss_kib("import pellorin")
    peak = peak_rss_kib("import pellorin; pellorin.wsync(%r, %r)" % (sig, other))
    extra_mib = (peak - bare) / 1024.0
    allowed = size / MIB + 16
    rows.append(("memory", extra_mib, "target + 16 MiB", allowed, "", extra_mib <= allowed))
    print("%-50s %8.1f MiB  %-26s %8.1f MiB  %7.2f  %-24s %s" % (
        "memory (no match, above bare)", extra_mib, "target size + 16 MiB", allowed, extra_mib / allowed,
        "<= target + 16 MiB", "met" if extra_mib <= allowed else "MISSED"), flush=True)

    # Scaling: the no-match case at growing sizes, with rdiff for the plot.
    sizes = [16, 64] if args.quick else [16, 64, 256, 1024]
    ours_per_byte, theirs_per_byte = [], []
    for mib in sizes:
        d = make_random("scale_described_%d.bin" % mib, mib * MIB)
        t = make_random("scale_target_%d.bin" % mib, mib * MIB)
        s = signature(d, 4096)
        r = rdiff_signature(d)
        rounds = args.rounds if mib <= 256 else max(1, args.rounds // 2)
        ours, theirs = alternate(lambda: pellorin.wsync(s, t), lambda: rdiff_delta(r, t), rounds)
        ours_per_byte.append(ours / (mib * MIB))
        theirs_per_byte.append(theirs / (mib * MIB))
        print("  scaling %5d MiB: pellorin %7.3f s (%6.0f MB/s), rdiff %7.3f s (%5.0f MB/s)" % (
            mib, ours, mib * MIB / ours / 1e6, theirs, mib * MIB / theirs / 1e6), flush=True)
    spread = max(ours_per_byte) / min(ours_per_byte)
    print("%-50s %9.2f x  %-26s %11s  %7s  %-24s %s" % (
        "scaling (time per byte, max/min)", spread, "", "", "", "<= 1.2x", "met" if spread <= 1.2 else "MISSED"))

    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is missing: no plot (pip install matplotlib)")
        return
    figure, axes = plt.subplots(figsize=(7, 4.2))
    axes.plot(sizes, [1 / p / 1e6 for p in ours_per_byte], "o-", label="pellorin wsync")
    axes.plot(sizes, [1 / p / 1e6 for p in theirs_per_byte], "s-", label="rdiff delta")
    axes.set_xscale("log", base=2)
    axes.set_yscale("log")
    axes.set_xlabel("target size (MiB), no block matching")
    axes.set_ylabel("throughput (MB/s)")
    axes.set_title("Scanning a target against a 4096-byte-block signature")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend()
    figure.tight_layout()
    figure.savefig(os.path.join(HERE, "throughput.png"), dpi=110)
    print("wrote", os.path.join(HERE, "throughput.png"))


if __name__ == "__main__":
    main()
