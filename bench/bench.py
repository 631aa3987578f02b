"""pellorin against its peers and its floors, at every vector level this
processor runs and at 1, 4 and every thread.

Makes its own data in a temporary directory (removed at the end; --data DIR
keeps it for the next run), then for every case alternates pellorin's runs
(one child process per vector level) with the peer's and the floors', and
prints each case's median times, then every goal with its figure and PASS
or MISS, as Markdown tables naming the processor, the level and the thread
count.  Only ratios measured in one run mean anything on a shared machine.
Writes bench/throughput.png when matplotlib is there (not with --quick).

    python3 bench/bench.py [--rounds N] [--quick] [--crafted] [--repeats] [--threaded] [--data DIR]
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zlib

import common
from common import MIB, HERE, measure, peer

DATA = None  # the run's data directory


def make_random(name, size):
    return common.make_random(os.path.join(DATA, name), size)


def make_zeros(name, size):
    return common.make_zeros(os.path.join(DATA, name), size)


# ---------------------------------------------------------------- crafted signatures
#
# A signature comes from elsewhere, so these are made as an attacker would,
# knowing every hash the index uses: the multiplier that orders the index
# (and placed the open-addressing slots of earlier builds), and the two
# filter hashes.  Each crafted case runs beside a calm twin of the same
# sizes, and the goal is the ratio.

MIX = 0x9E3779B1
# An odd number's inverse modulo 2^32 is its power 2^31 - 1 (odd units have order dividing 2^31).
MIX_INVERSE = pow(MIX, (1 << 31) - 1, 1 << 32)
THIRD = 0xC2B2AE35
THIRD_INVERSE = pow(THIRD, (1 << 31) - 1, 1 << 32)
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
        rng = random.Random(period)
        unit = bytes(rng.getrandbits(8) for _ in range(period))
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


# Targets that repeat themselves at a distance, the decoys the weak sums of
# their windows with random digests, so that every window passes the weak
# test and fails the digest: the scan must digest each distinct window
# about once.  The calm twin is the same target against a signature of the
# same sizes with random sums (its one real block too, where there is one).

def window_sums(data, positions, block):
    """The weak sums of the windows of `block` bytes at `positions`."""
    view = memoryview(data)
    return [zlib.adler32(view[p:p + block]) for p in positions]


def repeat_file(name, make):
    path = os.path.join(DATA, name)
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(make())
    return path


def decoy_twin(name, block, target, decoys, real=()):
    """The signature listing the real blocks' (sum, digest) pairs and then
    the decoys' sums with random digests, and its calm twin, random sums."""
    rng = random.Random(len(decoys))
    real_sums = [s for s, _ in real]
    real_digests = [d for _, d in real]
    crafted = write_signature(os.path.join(DATA, name + ".sig"), block, real_sums + decoys,
                              real_digests + ["%032x" % rng.getrandbits(128) for _ in decoys])
    calm = write_signature(os.path.join(DATA, name + "_calm.sig"), block,
                           real_sums + [rng.getrandbits(32) for _ in decoys],
                           real_digests + ["%032x" % rng.getrandbits(128) for _ in decoys])
    return crafted, calm


def block_pairs(name, blocks, block):
    """The (weak sum, digest) pairs of `blocks`, each of `block` bytes, from
    the signature the pellorin command writes of them (hashlib may lack MD4)."""
    path = os.path.join(DATA, name + "_blocks.bin")
    with open(path, "wb") as f:
        f.write(b"".join(blocks))
    with open(common.signature(path, block)) as f:
        text = f.read()
    sums = text.split("# WeakHash\n")[1].split("#")[0].split()
    digests = text.split("# StrongHash\n")[1].split()
    return [(int(w), d) for w, d in zip(sums, digests)]


def repeat_cases(quick):
    """(name, crafted signature, target, calm signature, target) rows, every
    one with the same target for both."""
    mib = 2 if quick else 8
    size = mib * MIB
    rows = []
    for period, block, length in ((1025, 4096, size), (4093, 4096, size), (65535, 65535, 2 * MIB)):
        unit = random.Random(period).randbytes(period)
        data = (unit * (length // period + 2))[:length]
        path = repeat_file("repeat_%d_%d.bin" % (period, length), lambda: data)
        crafted, calm = decoy_twin("repeat_%d" % period, block, path, window_sums(data, range(period), block))
        rows.append(("period %d, blocks of %d, every phase (%d MiB)" % (period, block, length // MIB),
                     crafted, path, calm, path))

    # A period of 512 with one byte changed every 4096: true period 4096.
    unit = bytearray(random.Random(512).randbytes(512) * 8)
    unit[0] ^= 0x5A
    near = (bytes(unit) * (size // 4096 + 2))[:size]
    path = repeat_file("near_period_%d.bin" % size, lambda: near)
    crafted, calm = decoy_twin("near_period", 4096, path, window_sums(near, range(4096), 4096))
    rows.append(("period 512, a byte changed every 4096 (%d MiB)" % mib, crafted, path, calm, path))

    # Period 1024 with real blocks every 64 KiB among the decoys.
    block = 2048
    unit = random.Random(1024).randbytes(1024)
    between = bytearray((unit * (size // 1024 + 4))[:size])
    rng = random.Random(7)
    own = []
    for at in range(5000, size - block, 65536):
        own.append(rng.randbytes(block))
        between[at:at + block] = own[-1]
    real = block_pairs("matches_1024", own, block)
    between = bytes(between)
    path = repeat_file("matches_1024_%d.bin" % size, lambda: between)
    clean = unit * 4
    crafted, calm = decoy_twin("matches_1024", block, path, window_sums(clean, range(1024), block), real)
    rows.append(("period 1024, %d real blocks among its phases (%d MiB)" % (len(real), mib), crafted, path, calm,
                 path))

    # A repeated text: a few KiB of words over and over, a header line of
    # its own before each copy and a word changed here and there; the decoys
    # the 10000 most frequent weak sums.
    rng = random.Random(11)
    words = [b"licence", b"the", b"software", b"copyright", b"holder", b"shall", b"notice", b"permission",
             b"warranty", b"of", b"and", b"any", b"without", b"is", b"provided"]
    text = b" ".join(rng.choice(words) for _ in range(900))
    copies = []
    total = 0
    while total < size:
        copy = bytearray(text)
        at = rng.randrange(len(copy) - 8)
        copy[at:at + 3] = b"XYZ"
        part = b"Section %d\n" % len(copies) + bytes(copy) + b"\n"
        copies.append(part)
        total += len(part)
    doc = b"".join(copies)[:size]
    path = repeat_file("text_%d.bin" % size, lambda: doc)
    block = 1024
    counts = {}
    sample = doc[:min(len(doc), 1 << 20)]
    weak = zlib.adler32(sample[:block])
    for p in range(len(sample) - block):
        counts[weak] = counts.get(weak, 0) + 1
        # Adler-32 rolled by one byte.
        a, b = weak & 0xFFFF, weak >> 16
        out, new = sample[p], sample[p + block]
        a = (a - out + new) % 65521
        b = (b - block * out + a - 1) % 65521
        weak = (b << 16) | a
    frequent = sorted(counts, key=counts.get, reverse=True)[:10000]
    crafted, calm = decoy_twin("text", block, path, frequent)
    rows.append(("repeated text, 10000 most frequent sums (%d MiB)" % mib, crafted, path, calm, path))

    # Sparse hits: random data, 100000 sums of its windows at random places.
    length = 2 * MIB if quick else 8 * MIB
    block = 65535
    data = random.Random(13).randbytes(length)
    path = repeat_file("sparse_%d.bin" % length, lambda: data)
    places = sorted(random.Random(14).sample(range(length - block), 100000))
    crafted, calm = decoy_twin("sparse", block, path, window_sums(data, places, block))
    rows.append(("sparse hits, 100000 sums, blocks of 65535 (%d MiB)" % (length // MIB), crafted, path, calm, path))
    return rows


def repeat_goals(configs, rounds, quick):
    for case, crafted_sig, crafted_target, calm_sig, calm_target in repeat_cases(quick):
        for order in ("increasing", "any"):
            name = "%s, %s order" % (case, order)
            for (level, label), ratio in twin_case(name, configs, crafted_sig, crafted_target, calm_sig,
                                                   calm_target, rounds, order).items():
                add_goal("repeats: " + name, level, label, "%.2fx calm" % ratio, "<= 3x calm twin", ratio <= 3)


# ---------------------------------------------------------------- what a run records

times = []       # (case, level, threads, seconds or None, bytes scanned, note)
references = []  # (case, reference, seconds or None, bytes, note)
goals = []       # (goal, level, threads, figure, wanted, passed: True/False/None)
differing = []   # cases whose result was not the same at every level and thread count


def say(text):
    print(text, flush=True)


def seconds_text(seconds):
    return "%.4f s" % seconds if seconds is not None else "-"


def rate(size, seconds):
    return size / seconds / 1e6 if seconds else None


def add_goal(goal, level, threads, figure, wanted, passed):
    goals.append((goal, level, threads, figure, wanted, passed))
    say("  goal  %-44s %-8s %-9s %-22s %-22s %s" % (goal, level, threads, figure, wanted, status_text(passed)))


def status_text(passed):
    return {True: "PASS", False: "MISS", None: "n/a"}[passed]


def configurations(children, counts):
    return [(child, label, value) for child in children for label, value in counts]


def our_contenders(configs, signature_path, target_path, tag="", order="increasing", calls=1):
    return [((child.level, label, tag),
             lambda check, c=child, v=value: c.run(signature_path, target_path, v, order, calls, check))
            for child, label, value in configs]


def run_case(case, size, configs, signature_path, target_path, peers, rounds, warm_up=True, note=None):
    """Times pellorin at every configuration beside the peers ((name, action) pairs)."""
    say("%s" % case)
    contenders = our_contenders(configs, signature_path, target_path)
    contenders += [(("peer", name, ""), peer(action)) for name, action in peers]
    results = measure(contenders, rounds, warm_up)
    record(case, size, configs, results, "", note)
    for name, _ in peers:
        entry = results[("peer", name, "")]
        references.append((case, name, entry["seconds"], size, ""))
        say("  %-26s %s" % (name, seconds_text(entry["seconds"])))
    return results


def record(case, size, configs, results, tag, note=None):
    checks = set()
    for child, label, _ in configs:
        entry = results[(child.level, label, tag)]
        text = entry.get("unsupported") or (note(entry) if note else "")
        times.append((case, child.level, label, entry["seconds"], size, text))
        if "check" in entry:
            checks.add(entry["check"])
        say("  pellorin %-8s threads %-9s %s  %s" % (child.level, label, seconds_text(entry["seconds"]), text))
    if len(checks) > 1:
        differing.append(case)
        say("  RESULTS DIFFER between levels or thread counts")


def ours(results, level, label, tag=""):
    return results[(level, label, tag)]


def peer_seconds(results, name):
    entry = results.get(("peer", name, ""))
    return entry["seconds"] if entry else None


RDIFF_ABSENT = "rdiff not installed"
MD4_ABSENT = "no MD4: openssl or its legacy provider missing"


def faster_goal(goal, level, label, entry, reference, times_faster, absent=RDIFF_ABSENT):
    """Goal: at least `times_faster` times faster than the reference (`absent`
    says why there is none)."""
    wanted = ">= %gx faster" % times_faster
    if entry.get("unsupported"):
        add_goal(goal, level, label, entry["unsupported"], wanted, None)
    elif reference is None:
        add_goal(goal, level, label, absent, wanted, None)
    else:
        factor = reference / entry["seconds"]
        add_goal(goal, level, label, "%.2fx faster" % factor, wanted, factor >= times_faster)


def at_most_goal(goal, level, label, entry, reference, most, reference_name, beside=None, absent="no reference"):
    """Goal: at most `most` times the reference's time; `beside` (seconds,
    name) adds the ratio to a second reference to the figure."""
    wanted = "<= %gx %s" % (most, reference_name)
    if entry.get("unsupported"):
        add_goal(goal, level, label, entry["unsupported"], wanted, None)
    elif reference is None:
        add_goal(goal, level, label, absent, wanted, None)
    else:
        ratio = entry["seconds"] / reference
        figure = "%.2fx %s" % (ratio, reference_name)
        if beside and beside[0]:
            figure += " (%.2fx %s)" % (entry["seconds"] / beside[0], beside[1])
        add_goal(goal, level, label, figure, wanted, ratio <= most)


# Two medians of the same code differ by a few percent from one round to the
# next on a shared machine: "never slower" allows that much.
NOISE = 1.05


def not_slower_goal(goal, level, label, entry, single, reference=None, reference_name=None):
    """Goal: a run with threads takes no longer than the one-thread run; the
    figure gives both against `reference` too, where there is one."""
    wanted = "<= 1x 1 thread (%d%% noise)" % round(100 * (NOISE - 1))
    if entry.get("unsupported") or single.get("unsupported"):
        add_goal(goal, level, label, entry.get("unsupported") or single["unsupported"], wanted, None)
    else:
        ratio = entry["seconds"] / single["seconds"]
        figure = "%.2fx 1 thread" % ratio
        if reference:
            figure += " (%.2fx %s, 1 thread %.2fx)" % (entry["seconds"] / reference, reference_name,
                                                       single["seconds"] / reference)
        add_goal(goal, level, label, figure, wanted, ratio <= NOISE)


def threaded_counts(counts):
    """The thread counts of `counts` but one."""
    return [label for label, value in counts if value != 1]


def full_match_thread_goals(case, results, children, counts):
    """The full match with threads: no slower than one thread, and at every
    core within 1.5x the chunked read (the whole read beside it)."""
    every = counts[-1][0]
    for child in children:
        single = ours(results, child.level, "1")
        for label in threaded_counts(counts):
            not_slower_goal(case + ", threads", child.level, label, ours(results, child.level, label), single)
        if every != "1":
            at_most_goal(case + ", all cores", child.level, every, ours(results, child.level, every),
                         peer_seconds(results, "read in 1 MiB chunks"), 1.5, "read in chunks",
                         (peer_seconds(results, "read alone"), "whole read"))


def small_files(configs, counts, rounds, rdiff):
    """Files of 1 to 2 MB at every thread count (threads=0 is the command's
    default) beside one thread and `rdiff delta`: a copy with 5 small inserts
    (mostly matching, as an update is) and a file that matches nothing.
    Each figure is `calls` calls, a call lasting a few milliseconds; at
    least seven rounds, as a few milliseconds move more than a second does
    on a shared machine."""
    calls = 20
    rounds = max(rounds, 7)
    for size in (1000000, 1500000, 2000000):
        described = make_random("small_described_%d.bin" % size, size)
        edited = common.edited_copy(described, os.path.join(DATA, "small_edited_%d.bin" % size), 5)
        other = make_random("small_other_%d.bin" % size, size)
        sig = common.signature(described, 4096)
        rsig = common.rdiff_signature(described, 4096) if rdiff else None
        for kind, target in (("5 inserts", edited), ("no match", other)):
            case = "%.1f MB, %s, x%d" % (size / 1e6, kind, calls)
            say(case)
            contenders = our_contenders(configs, sig, target, calls=calls)
            if rdiff:
                def deltas(target=target):
                    for _ in range(calls):
                        common.rdiff_delta(rsig, target)
                contenders.append((("peer", "rdiff delta", ""), peer(deltas)))
            results = measure(contenders, rounds)
            record(case, size * calls, configs, results, "")
            reference = peer_seconds(results, "rdiff delta")
            if rdiff:
                references.append((case, "rdiff delta", reference, size * calls, ""))
                say("  %-26s %s" % ("rdiff delta", seconds_text(reference)))
            for child in children_of(configs):
                single = ours(results, child.level, "1")
                for label in threaded_counts(counts):
                    not_slower_goal(case + ", threads", child.level, label, ours(results, child.level, label),
                                    single, reference, "rdiff")


# The mid sizes: past the first stretch (4 MiB) to a few times a worker's
# share (16 segments, 4 MiB), where the first workers start.
MID_SIZES_MB = (4.5, 6, 8, 10, 12, 16, 32)


def mid_counts(counts, cores):
    """`counts` with 2 threads beside them, where the machine has more than 2
    cores: at 2 threads the scan has one worker at most."""
    if cores <= 2 or any(value == 2 for _, value in counts):
        return counts
    return [counts[0], ("2", 2)] + counts[1:]


def mid_files(children, counts, cores, rounds, takes_order):
    """Files of 4.5 to 32 MB, where the first workers may start, in both
    orders at 1, 2, 4 and every thread, each held to "no slower than one
    thread": a copy with 5 small inserts (mostly matching) and a file that
    matches nothing.  Each figure is enough calls for some 48 MB scanned, a
    few tens of milliseconds."""
    counts = mid_counts(counts, cores)
    configs = configurations(children, counts)
    rounds = max(rounds, 7)
    orders = ["increasing"] + (["any"] if takes_order == "supported" else [])
    for size_mb in MID_SIZES_MB:
        size = int(size_mb * 1e6)
        calls = max(1, -(-48 // int(size_mb)))
        described = make_random("mid_described_%d.bin" % size, size)
        edited = common.edited_copy(described, os.path.join(DATA, "mid_edited_%d.bin" % size), 5)
        other = make_random("mid_other_%d.bin" % size, size)
        sig = common.signature(described, 4096)
        for kind, target in (("5 inserts", edited), ("no match", other)):
            for order in orders:
                case = "%g MB, %s, %s order, x%d" % (size_mb, kind, order, calls)
                say(case)
                results = measure(our_contenders(configs, sig, target, order=order, calls=calls), rounds)
                record(case, size * calls, configs, results, "")
                for child in children:
                    single = ours(results, child.level, "1")
                    for label in threaded_counts(counts):
                        not_slower_goal("%g MB, %s, %s, threads" % (size_mb, kind, order), child.level, label,
                                        ours(results, child.level, label), single)


def children_of(configs):
    seen = []
    for child, _, _ in configs:
        if child not in seen:
            seen.append(child)
    return seen


def every_core_goals(largest, results, full_results, children, counts, cores):
    """No match and full match at the largest size, every core: against the
    whole read and the chunked read, and the rate."""
    every = counts[-1][0]
    for child in children:
        entry = ours(results, child.level, every)
        at_most_goal("no match, %d MiB, all cores" % largest, child.level, every, entry,
                     peer_seconds(results, "read alone"), 1.2, "read alone",
                     (peer_seconds(results, "read in 1 MiB chunks"), "in chunks"))
        at_most_goal("no match, %d MiB, all cores" % largest, child.level, every, entry,
                     peer_seconds(results, "read in 1 MiB chunks"), 1.5, "read in chunks",
                     (peer_seconds(results, "read alone"), "whole read"))
        goal = "no match, %d MiB, all cores, MB/s" % largest
        if entry.get("unsupported"):
            add_goal(goal, child.level, every, entry["unsupported"], ">= 1500 MB/s", None)
        else:
            speed = rate(largest * MIB, entry["seconds"])
            add_goal(goal, child.level, every, "%.0f MB/s" % speed,
                     ">= 1500 MB/s" + ("" if cores >= 8 else " (8+ cores only)"),
                     speed >= 1500 if cores >= 8 else None)
        at_most_goal("full match, %d MiB, all cores" % largest, child.level, every,
                     ours(full_results, child.level, every), peer_seconds(full_results, "read alone"), 1.2,
                     "read alone", (peer_seconds(full_results, "read in 1 MiB chunks"), "in chunks"))


def threaded_only(configs, children, counts, cores, rounds, quick, rdiff, takes_order):
    """--threaded: the cases of the thread goals alone."""
    small_files(configs, counts, rounds, rdiff)
    mid_files(children, counts, cores, rounds, takes_order)
    size = 32 * MIB if quick else 128 * MIB
    mib = size // MIB
    described = make_random("described_%d.bin" % mib, size)
    sig = common.signature(described, 4096)
    peers = [("read alone", lambda: common.read_alone(described)),
             ("read in 1 MiB chunks", lambda: common.read_chunks(described))]
    case = "full match, %d MiB" % mib
    full_match_thread_goals(case, run_case(case, size, configs, sig, described, peers, rounds), children, counts)
    largest = 64 if quick else 1024
    d = make_random("scale_described_%d.bin" % largest, largest * MIB)
    t = make_random("scale_target_%d.bin" % largest, largest * MIB)
    s = common.signature(d, 4096)
    results = run_case("no match, %d MiB, signature of %d blocks" % (largest, largest * MIB // 4096),
                       largest * MIB, configs, s, t,
                       [("read alone", lambda: common.read_alone(t)),
                        ("read in 1 MiB chunks", lambda: common.read_chunks(t))], 2, warm_up=False)
    full = run_case("full match, %d MiB" % largest, largest * MIB, configs, s, d,
                    [("read alone", lambda: common.read_alone(d)),
                     ("read in 1 MiB chunks", lambda: common.read_chunks(d))], 2, warm_up=False)
    every_core_goals(largest, results, full, children, counts, cores)


# ---------------------------------------------------------------- memory

def peak_rss_kib(code, runs):
    """Peak resident size of a fresh interpreter running `code`, the least of `runs`."""
    return min(peak_rss_once(code) for _ in range(runs))


def peak_rss_once(code):
    # VmHWM, not ru_maxrss: the latter carries over the parent's peak through
    # fork and exec.  The child runs at the processor's own vector level.
    environment = dict(os.environ)
    environment.pop("PELLORIN_SIMD", None)
    script = code + "\nprint([l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM:')][0])"
    done = subprocess.run([sys.executable, "-c", script], check=True, stdout=subprocess.PIPE, env=environment)
    return int(done.stdout.split()[-1])


def memory_goals(counts, cores, cases, takes_threads):
    bare = peak_rss_kib("import pellorin", 3)
    for case, signature_path, target_path, runs in cases:
        for label, value in counts:
            workers = common.workers_of(value, cores)
            allowed = 16 + 8 * workers
            wanted = "<= %d MiB (16 + 8 x %d)" % (allowed, workers)
            goal = "memory above bare, %s" % case
            if value != 1 and not takes_threads:
                add_goal(goal, "default", label, "threads= not supported yet", wanted, None)
                continue
            keywords = ", threads=%d" % value if takes_threads else ""
            peak = peak_rss_kib("import pellorin; pellorin.wsync(%r, %r%s)" % (signature_path, target_path, keywords),
                                runs)
            extra = (peak - bare) / 1024.0
            add_goal(goal, "default", label, "%.1f MiB" % extra, wanted, extra <= allowed)


def reader_memory_goal(quick):
    """The reader's memory against the text it reads, on the text that costs
    it most: blank lines, each a value, under a count of that many blocks,
    with no digest a window can equal (so no index beside it)."""
    blocks = (8 if quick else 20) << 20
    signature_path = os.path.join(DATA, "blank_lines_%d.sig" % blocks)
    if not os.path.exists(signature_path):
        with open(signature_path, "wb") as f:
            f.write(b"# BlockSize\n4096\n# LastBlockSize\n4096\n# BlockNum\n%d\n# FileSize\n%d\n# WeakHash\n"
                    % (blocks, blocks * 4096))
            f.write(b"\n" * blocks + b"# StrongHash\n" + b"\n" * blocks)
    target_path = os.path.join(DATA, "small_target.bin")
    with open(target_path, "wb") as f:
        f.write(b"x" * 65536)
    bare = peak_rss_kib("import pellorin", 3)
    peak = peak_rss_kib("import pellorin; pellorin.wsync(%r, %r)" % (signature_path, target_path), 1)
    per_byte = (peak - bare) * 1024.0 / os.path.getsize(signature_path)
    add_goal("reader memory, %d MiB of blank lines" % (os.path.getsize(signature_path) >> 20), "default", "1",
             "%.2f bytes a byte" % per_byte, "<= 4 bytes a byte", per_byte <= 4)


# ---------------------------------------------------------------- the run

def main():
    global DATA
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="smaller data, fewer sizes")
    parser.add_argument("--crafted", action="store_true", help="only the crafted signatures and their twins")
    parser.add_argument("--repeats", action="store_true",
                        help="only the targets that repeat at a distance, beside their twins, in both orders")
    parser.add_argument("--no-match", action="store_true",
                        help="only the no-match cases at 1 thread: 128 MiB beside its peers, and the scaling sizes")
    parser.add_argument("--threaded", action="store_true",
                        help="only the cases of the thread goals: files of 1 to 2 MB, of 4.5 to 32 MB in both orders,"
                             " the full match at 128 MiB,"
                             " no match and full match at 1 GiB")
    parser.add_argument("--data", help="keep the data in DIR (and reuse it next time) instead of a temporary directory")
    args = parser.parse_args()
    if args.data:
        os.makedirs(args.data, exist_ok=True)
        DATA = os.path.abspath(args.data)
    else:
        DATA = tempfile.mkdtemp(prefix="pellorin-bench-")
    children = []
    try:
        children = bench(args)
    finally:
        for child in children:
            child.close()
        if not args.data:
            shutil.rmtree(DATA, ignore_errors=True)


def bench(args):
    cores = common.usable_cores()
    counts = common.thread_counts(cores)
    levels, levels_missing = common.vector_levels()
    probes = common.make_probes(DATA)
    children, refused = common.start_children(levels, probes)
    if not children:
        sys.exit("no vector level could run: %s" % "; ".join(refused))
    takes_threads = all(child.threads for child in children)
    takes_order = children[0].order
    rdiff = common.have("rdiff")
    md4 = common.md4_available()
    header = describe(cores, children, levels_missing + refused, takes_threads, takes_order)
    if not rdiff or not md4:
        header += "\n" + "; ".join(text for text, there in ((RDIFF_ABSENT, rdiff), (MD4_ABSENT, md4)) if not there)
    say(header)
    configs = configurations(children, counts)
    single = [(c, label, value) for c, label, value in configs if value == 1]
    every = counts[-1][0]
    rounds = args.rounds

    if args.no_match:
        no_match_one_thread(single, rounds, args.quick, rdiff)
        print_tables(header)
        return children
    if args.threaded:
        threaded_only(configs, children, counts, cores, rounds, args.quick, rdiff, takes_order)
        add_goal("identical results at every level and thread count", "all", "all",
                 ", ".join(differing) if differing else "identical", "identical", not differing)
        print_tables(header)
        return children

    if args.crafted or args.repeats:
        if args.crafted:
            crafted_goals(configs, rounds, args.quick)
        if args.repeats:
            repeat_goals(configs, rounds, args.quick)
        print_tables(header)
        return children

    # No match: nothing of the described file is in the target.
    size = 32 * MIB if args.quick else 128 * MIB
    mib = size // MIB
    described = make_random("described_%d.bin" % mib, size)
    other = make_random("other_%d.bin" % mib, size)
    sig = common.signature(described, 4096)
    rsig = common.rdiff_signature(described, 4096) if rdiff else None
    peers = [("read alone", lambda: common.read_alone(other)), ("read in 1 MiB chunks", lambda: common.read_chunks(other)),
             ("read + zlib.adler32", lambda: common.read_adler(other))]
    if rdiff:
        peers.insert(0, ("rdiff delta", lambda: common.rdiff_delta(rsig, other)))
    case = "no match, %d MiB" % mib
    results = run_case(case, size, configs, sig, other, peers, rounds)
    for child in children:
        entry = ours(results, child.level, "1")
        faster_goal(case, child.level, "1", entry, peer_seconds(results, "rdiff delta"), 10)
        at_most_goal(case, child.level, "1", entry, peer_seconds(results, "read + zlib.adler32"), 2,
                     "read + adler32")
    no_match_plot = (size, results)

    # Full match: the target is the described file.
    peers = [("read alone", lambda: common.read_alone(described)),
             ("read in 1 MiB chunks", lambda: common.read_chunks(described))]
    if md4:
        peers.append(("read + MD4 (openssl)", lambda: common.read_md4(described)))
    if rdiff:
        peers.insert(0, ("rdiff delta", lambda: common.rdiff_delta(rsig, described)))
    case = "full match, %d MiB" % mib
    results = run_case(case, size, configs, sig, described, peers, rounds)
    for child in children:
        entry = ours(results, child.level, "1")
        faster_goal(case, child.level, "1", entry, peer_seconds(results, "rdiff delta"), 2)
        at_most_goal(case, child.level, "1", entry, peer_seconds(results, "read + MD4 (openssl)"), 1,
                     "read + MD4", absent=MD4_ABSENT)
    full_match_thread_goals(case, results, children, counts)
    small_files(configs, counts, rounds, rdiff)

    # Scaling: the described file grows with the target, so its signature
    # does too (4096-byte blocks: 4096 blocks at 16 MiB, 262144 at 1 GiB)
    # and the weak sums of the target's windows that equal some block's grow
    # with blocks times bytes.  The largest size is also the every-core case.
    sizes = [16, 64] if args.quick else [16, 64, 256, 1024]
    per_byte = {}
    plot = []
    for mib in sizes:
        size = mib * MIB
        d = make_random("scale_described_%d.bin" % mib, size)
        t = make_random("scale_target_%d.bin" % mib, size)
        s = common.signature(d, 4096)
        peers = [("read alone", lambda t=t: common.read_alone(t)),
                 ("read in 1 MiB chunks", lambda t=t: common.read_chunks(t))]
        if rdiff and mib <= 64:
            r = common.rdiff_signature(d, 4096)
            peers.append(("rdiff delta", lambda r=r, t=t: common.rdiff_delta(r, t)))
        big = mib >= 256
        case = "no match, %d MiB, signature of %d blocks" % (mib, size // 4096)
        results = run_case(case, size, configs, s, t, peers, 2 if big else rounds, warm_up=not big)
        plot.append((size, results))
        for child in children:
            entry = ours(results, child.level, "1")
            if entry["seconds"]:
                per_byte.setdefault(child.level, []).append((mib, entry["seconds"] / size))
    largest = sizes[-1]
    for child in children:
        points = per_byte.get(child.level, [])
        if len(points) == len(sizes):
            growth = points[-1][1] / points[0][1]
            add_goal("scaling %d to %d MiB, time per byte" % (sizes[0], largest), child.level, "1",
                     "%.2fx" % growth, "<= 1.3x", growth <= 1.3)

    # Full match at the largest size, every core.
    d = os.path.join(DATA, "scale_described_%d.bin" % largest)
    s = common.signature(d, 4096)
    case = "full match, %d MiB" % largest
    peers = [("read alone", lambda: common.read_alone(d)), ("read in 1 MiB chunks", lambda: common.read_chunks(d))]
    results = run_case(case, largest * MIB, configs, s, d, peers, 2, warm_up=False)
    every_core_goals(largest, plot[-1][1], results, children, counts, cores)

    # A real, mostly matching pair: a large binary of this machine and a
    # copy with small inserts.
    library = common.biggest_file(common.shared_libraries(), (40 if args.quick else 1 << 14) * MIB)
    if library is None:
        say("no shared library under /usr/lib: the real-file case is left out")
    else:
        library_size = os.path.getsize(library)
        pair_dir = os.path.join(DATA, "real")
        os.makedirs(pair_dir, exist_ok=True)
        original = os.path.join(pair_dir, "original.so")
        shutil.copyfile(library, original)
        edited = common.edited_copy(original, os.path.join(pair_dir, "edited.so"), 20)
        for block in (512, 1000, 4096, 65535):
            s = common.signature(original, block)
            peers = []
            copied = None
            if rdiff:
                r = common.rdiff_signature(original, block)
                copied = common.rdiff_delta(r, edited, statistics_wanted=True)
                peers.append(("rdiff delta", lambda r=r: common.rdiff_delta(r, edited)))
            case = "%s + 20 inserts, blocks of %d" % (os.path.basename(library), block)

            def note(entry, copied=copied):
                if "covered" not in entry:
                    return ""
                text = "covers %.1f%%" % (100.0 * entry["covered"] / library_size)
                if copied is not None:
                    text += " (rdiff copies %.1f%%)" % (100.0 * copied / library_size)
                return text
            results = run_case(case, library_size, configs, s, edited, peers, rounds, note=note)
            for child in children:
                faster_goal("real pair, blocks of %d" % block, child.level, "1", ours(results, child.level, "1"),
                            peer_seconds(results, "rdiff delta"), 2)

    # Repetitive, crafted and small: pellorin beside a calm twin of itself.
    repetitive_and_crafted(configs, rounds, args.quick)
    small_call(single, rounds, probes["example"])

    memory_cases = [("no match, %d MiB" % (32 if args.quick else 128), sig, other, 3),
                    ("no match, %d MiB" % largest, os.path.join(DATA, "scale_described_%d.bin.4096.sig" % largest),
                     os.path.join(DATA, "scale_target_%d.bin" % largest), 1)]
    memory_goals(counts, cores, memory_cases, takes_threads)
    reader_memory_goal(args.quick)

    add_goal("identical results at every level and thread count", "all", "all",
             ", ".join(differing) if differing else "identical", "identical", not differing)
    print_tables(header)
    if not args.quick:  # the plot in the repository shows the full sizes
        draw(plot, children, counts, no_match_plot)
    return children


def no_match_one_thread(single, rounds, quick, rdiff):
    """The per-byte cost alone: the no-match case beside rdiff and read +
    adler32, and the scaling sizes, at 1 thread and every level."""
    size = 32 * MIB if quick else 128 * MIB
    mib = size // MIB
    described = make_random("described_%d.bin" % mib, size)
    other = make_random("other_%d.bin" % mib, size)
    sig = common.signature(described, 4096)
    peers = [("read alone", lambda: common.read_alone(other)), ("read in 1 MiB chunks", lambda: common.read_chunks(other)),
             ("read + zlib.adler32", lambda: common.read_adler(other))]
    if rdiff:
        rsig = common.rdiff_signature(described, 4096)
        peers.insert(0, ("rdiff delta", lambda: common.rdiff_delta(rsig, other)))
    case = "no match, %d MiB" % mib
    results = run_case(case, size, single, sig, other, peers, rounds)
    # At the best level the processor runs: 20x rdiff and 1.5x read +
    # adler32; the portable loop: 6x rdiff.  Levels between are shown
    # against the best level's goals.
    rank = {"portable": 0, "avx2": 1, "avx512": 2}
    best = max((child.level for child, _, _ in single), key=lambda level: rank.get(level, 0))
    for child, _, _ in single:
        entry = ours(results, child.level, "1")
        portable = child.level == "portable" and best != "portable"
        faster_goal(case, child.level, "1", entry, peer_seconds(results, "rdiff delta"), 6 if portable else 20)
        if not portable:
            at_most_goal(case, child.level, "1", entry, peer_seconds(results, "read + zlib.adler32"), 1.5,
                         "read + adler32")
    sizes = [16, 64] if quick else [16, 64, 256, 1024]
    per_byte = {}
    for mib in sizes:
        size = mib * MIB
        d = make_random("scale_described_%d.bin" % mib, size)
        t = make_random("scale_target_%d.bin" % mib, size)
        s = common.signature(d, 4096)
        peers = [("read in 1 MiB chunks", lambda t=t: common.read_chunks(t))]
        big = mib >= 256
        case = "no match, %d MiB, signature of %d blocks" % (mib, size // 4096)
        results = run_case(case, size, single, s, t, peers, 2 if big else rounds, warm_up=not big)
        for child, _, _ in single:
            entry = ours(results, child.level, "1")
            if entry["seconds"]:
                per_byte.setdefault(child.level, []).append(entry["seconds"] / size)
    for child, _, _ in single:
        points = per_byte.get(child.level, [])
        if len(points) == len(sizes):
            growth = points[-1] / points[0]
            add_goal("scaling %d to %d MiB, time per byte" % (sizes[0], sizes[-1]), child.level, "1",
                     "%.2fx" % growth, "<= 1.3x", growth <= 1.3)


def twin_case(case, configs, crafted_sig, crafted_target, calm_sig, calm_target, rounds, order="increasing"):
    say(case)
    contenders = (our_contenders(configs, crafted_sig, crafted_target, "crafted", order)
                  + our_contenders(configs, calm_sig, calm_target, "calm", order))
    results = measure(contenders, rounds)
    record(case, os.path.getsize(crafted_target), configs, results, "crafted")
    record(case + " (calm twin)", os.path.getsize(calm_target), configs, results, "calm")
    worst = {}
    for child, label, _ in configs:
        crafted, calm = ours(results, child.level, label, "crafted"), ours(results, child.level, label, "calm")
        if crafted.get("unsupported") or calm.get("unsupported"):
            continue
        worst[(child.level, label)] = crafted["seconds"] / calm["seconds"]
    return worst


def repetitive_and_crafted(configs, rounds, quick):
    zeros = make_zeros("zeros_32.bin", 32 * MIB)
    small_random = make_random("random_32.bin", 32 * MIB)
    worst = twin_case("repetitive: 32 MiB of zeros, blocks of 64", configs, common.signature(zeros, 64), zeros,
                      common.signature(small_random, 64), small_random, rounds)
    for (level, label), ratio in worst.items():
        add_goal("repetitive, 32 MiB zeros vs random, blocks of 64", level, label, "%.2fx random" % ratio,
                 "<= 2x random", ratio <= 2)
    crafted_goals(configs, rounds, quick)
    repeat_goals(configs, rounds, quick)


def crafted_goals(configs, rounds, quick):
    worst = {}
    for case, crafted_sig, crafted_target, calm_sig, calm_target in crafted_cases(quick):
        for key, ratio in twin_case(case, configs, crafted_sig, crafted_target, calm_sig, calm_target,
                                    rounds).items():
            if key not in worst or ratio > worst[key][0]:
                worst[key] = (ratio, case)
    for (level, label), (ratio, case) in worst.items():
        add_goal("crafted signatures, worst: " + case, level, label, "%.2fx calm" % ratio, "<= 3x calm twin",
                 ratio <= 3)


def small_call(single, rounds, example):
    small_sig = example[0]
    small_target = os.path.join(DATA, "small.bin")
    with open(small_target, "wb") as f:
        f.write(b"XXabcdefghij")
    calls = 5000

    def many_reads():
        for _ in range(calls):
            with open(small_sig, "rb") as f:
                f.read()
            with open(small_target, "rb") as f:
                f.read()
    case = "small call: the ten-byte example, x%d" % calls
    say(case)
    contenders = our_contenders(single, small_sig, small_target, calls=calls)
    contenders.append((("peer", "two open().read()", ""), peer(many_reads)))
    results = measure(contenders, rounds)
    record(case, 12 * calls, single, results, "")
    reads = peer_seconds(results, "two open().read()")
    references.append((case, "two open().read()", reads, 12 * calls, ""))
    for child, label, _ in single:
        at_most_goal("small call, x%d" % calls, child.level, label, ours(results, child.level, label), reads, 1.5,
                     "reads")


# ---------------------------------------------------------------- output

def describe(cores, children, not_here, takes_threads, takes_order):
    lines = ["# pellorin benchmark: %s, %d usable cores" % (common.cpu_name(), cores),
             "vector levels run: %s" % ", ".join(child.level for child in children)]
    if not_here:
        lines.append("not run here: %s" % "; ".join(not_here))
    lines.append("wsync threads=: %s; order=\"any\": %s" % ("supported" if takes_threads else "not supported yet",
                                                       takes_order))
    return "\n".join(lines)


def print_tables(header):
    print()
    print(header)
    print()
    print("## Times (median of the rounds)")
    print()
    print("| case | level | threads | pellorin | MB/s | note |")
    print("|---|---|---|---|---|---|")
    for case, level, threads, seconds, size, note in times:
        speed = rate(size, seconds)
        print("| %s | %s | %s | %s | %s | %s |" % (case, level, threads, seconds_text(seconds),
                                                 "%.0f" % speed if speed else "-", note))
    print()
    print("## Peers and floors, same run")
    print()
    print("| case | reference | time | MB/s |")
    print("|---|---|---|---|")
    for case, name, seconds, size, _ in references:
        speed = rate(size, seconds)
        print("| %s | %s | %s | %s |" % (case, name, seconds_text(seconds), "%.0f" % speed if speed else "-"))
    print()
    print("## Goals")
    print()
    print("| goal | level | threads | figure | wanted | |")
    print("|---|---|---|---|---|---|")
    for goal, level, threads, figure, wanted, passed in goals:
        print("| %s | %s | %s | %s | %s | %s |" % (goal, level, threads, figure, wanted, status_text(passed)))
    print(flush=True)


def draw(plot, children, counts, no_match_plot):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is missing: no plot (pip install matplotlib)")
        return
    figure, axes = plt.subplots(figsize=(7.5, 4.5))
    for child in children:
        for label, _ in counts:
            points = [(size / MIB, rate(size, results[(child.level, label, "")]["seconds"])) for size, results in plot
                      if results[(child.level, label, "")]["seconds"]]
            if points:
                axes.plot([p[0] for p in points], [p[1] for p in points], "o-",
                          label="pellorin, %s, %s thread%s" % (child.level, label, "" if label == "1" else "s"))
    for name, style in (("read alone", "k--"), ("read in 1 MiB chunks", "k:"), ("rdiff delta", "s-")):
        points = [(size / MIB, rate(size, peer_seconds(results, name))) for size, results in plot + [no_match_plot]
                  if peer_seconds(results, name)]
        points.sort()
        if points:
            axes.plot([p[0] for p in points], [p[1] for p in points], style, label=name)
    axes.set_xscale("log", base=2)
    axes.set_yscale("log")
    axes.set_xlabel("target size (MiB); the signature grows with it, nothing matches")
    axes.set_ylabel("throughput (MB/s)")
    axes.set_title("%s: scanning against 4096-byte blocks" % common.cpu_name(), fontsize=10)
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(fontsize=7)
    figure.tight_layout()
    out = os.path.join(HERE, "throughput.png")
    figure.savefig(out, dpi=110)
    print("wrote", out)


if __name__ == "__main__":
    main()
