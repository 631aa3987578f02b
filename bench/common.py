"""What bench.py and real_data.py share: the machine's description, data
files, the peers and floors, and child processes that run pellorin at one
vector level each.

A vector level is chosen once per process (PELLORIN_SIMD is read at import),
so every level gets a child of its own; the parent alternates between the
children and the peers, so that the ratios compare runs made in the same
minutes of a shared machine.
"""
import hashlib
import json
import random
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

MIB = 1 << 20
HERE = os.path.dirname(os.path.abspath(__file__))


# ---------------------------------------------------------------- the machine

def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    import platform
    return platform.processor() or platform.machine() or "unknown processor"


def vector_levels():
    """The levels this processor runs, narrowest first, and "name: reason"
    for each that cannot run, as the pellorin command's --version lists them
    (the core's own decision)."""
    return parse_vector_levels(subprocess.run([pellorin_command(), "--version"], stdout=subprocess.PIPE,
                                              stdin=subprocess.DEVNULL, check=True).stdout.decode())


def parse_vector_levels(version):
    levels, missing = None, []
    for line in version.splitlines():
        if line.startswith("vector levels:"):
            levels = line.split(":", 1)[1].split("(", 1)[0].split()
        elif line.startswith("vector levels not run:"):
            missing = [part.strip() for part in line.split(":", 1)[1].split(";") if part.strip()]
    if not levels:
        sys.exit("pellorin --version names no vector levels:\n" + version)
    return levels, missing


def usable_cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def thread_counts(cores):
    """(label, value passed as threads=) for 1, 4 and every core; 0 asks for
    every core the process may use."""
    counts = [("1", 1)]
    if cores > 4:
        counts.append(("4", 4))
    if cores > 1:
        counts.append(("%d (all)" % cores, 0))
    return counts


def workers_of(threads, cores):
    """Threads beside the caller's that a run may use: none for the
    single-threaded call, the thread count otherwise."""
    count = cores if threads == 0 else threads
    return 0 if count <= 1 else count


# ---------------------------------------------------------------- data

def make_random(path, size):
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


def make_zeros(path, size):
    if not os.path.exists(path) or os.path.getsize(path) != size:
        with open(path, "wb") as f:
            f.write(bytes(size))
    return path


def pellorin_command():
    found = shutil.which("pellorin")
    if not found:
        sys.exit("the pellorin command is missing: pip install . first (bench/run.sh does)")
    return found


def signature(path, block_size, out=None):
    out = out or "%s.%d.sig" % (path, block_size)
    if not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(path):
        subprocess.run([pellorin_command(), "signature", path, "--block-size", str(block_size), "-o", out, "-f"],
                       check=True)
    return out


def covered_bytes(result):
    """Bytes of the described file that the matches cover: each block's own
    size, the last block's LastBlockSize."""
    file_size, block_size, last_size = result[2]
    if block_size == 0:
        return 0
    blocks = (file_size + block_size - 1) // block_size
    return sum(last_size if block == blocks - 1 else block_size for block, _ in result[1])


def edited_copy(source, path, inserts, deletions=0, overwrites=0, seed=1):
    """A copy of `source` with small inserts (1 to 32 bytes), deletions (1 to
    64 bytes) and overwrites (1 to 16 bytes) at random places."""
    rng = random.Random(seed)
    with open(source, "rb") as f:
        data = f.read()
    edits = sorted([(rng.randrange(len(data)), "insert") for _ in range(inserts)]
                   + [(rng.randrange(len(data)), "delete") for _ in range(deletions)]
                   + [(rng.randrange(len(data)), "overwrite") for _ in range(overwrites)])
    pieces, last = [], 0
    for at, kind in edits:
        at = max(at, last)
        pieces.append(data[last:at])
        if kind == "insert":
            pieces.append(random_bytes(rng, rng.randint(1, 32)))
            last = at
        elif kind == "delete":
            last = min(len(data), at + rng.randint(1, 64))
        else:
            length = min(len(data) - at, rng.randint(1, 16))
            pieces.append(random_bytes(rng, length))
            last = at + length
    pieces.append(data[last:])
    with open(path, "wb") as f:
        f.write(b"".join(pieces))
    return path


def random_bytes(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def biggest_file(paths, limit):
    best, best_size = None, 0
    for path in paths:
        try:
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            size = os.path.getsize(path)
        except OSError:
            continue
        if best_size < size <= limit:
            best, best_size = path, size
    return best


def shared_libraries():
    for root, _, names in os.walk("/usr/lib"):
        for name in names:
            if ".so" in name:
                yield os.path.join(root, name)


# ---------------------------------------------------------------- peers and floors

def have(tool):
    return shutil.which(tool) is not None


def rdiff_signature(path, block_size, out=None):
    out = out or "%s.%d.rdiff.sig" % (path, block_size)
    if not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(path):
        # MD4 and the rolling Adler-like sum: the same work as pellorin's.
        subprocess.run(["rdiff", "-f", "-H", "md4", "-R", "rollsum", "-b", str(block_size), "signature", path, out],
                       check=True)
    return out


COPY_STATISTICS = re.compile(r"copy\[(\d+) cmds, (\d+) bytes")


def rdiff_delta(rsig, target, statistics_wanted=False):
    """Runs `rdiff delta`, the delta to standard output thrown away; with
    statistics_wanted, returns the bytes the delta copies from the old file."""
    command = ["rdiff"] + (["-s"] if statistics_wanted else []) + ["delta", rsig, target]
    done = subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if not statistics_wanted:
        return None
    return copy_statistics(done.stderr)


def copy_statistics(stderr):
    found = COPY_STATISTICS.search(stderr.decode("utf-8", "replace"))
    if not found:
        raise RuntimeError("rdiff -s printed no copy statistics: %r" % stderr[-300:])
    return int(found.group(2))


# librsync's delta format: the magic, then commands up to an END byte.
# Integers are big-endian.  0x01-0x40 is a literal of that many bytes, the
# bytes following; 0x41-0x44 a literal whose length follows in 1, 2, 4 or 8
# bytes; 0x45-0x54 a copy of (offset, length) from the older file, the two
# widths (1, 2, 4, 8)[k // 4] and (1, 2, 4, 8)[k % 4] for k = opcode - 0x45.
RDIFF_DELTA_MAGIC = b"rs\x026"
DELTA_END, LITERAL_SHORT_LAST, LITERAL_SIZED_LAST = 0x00, 0x40, 0x44
COPY_FIRST, COPY_LAST = 0x45, 0x54
WIDTHS = (1, 2, 4, 8)


def delta_commands(delta):
    """The commands of a delta, in order: ("literal", start in `delta`,
    length) and ("copy", offset in the older file, length).  ValueError on
    a delta that is not one: bad magic, unknown opcode, a command cut short,
    bytes after END or no END."""
    if delta[:4] != RDIFF_DELTA_MAGIC:
        raise ValueError("not an rdiff delta: magic %r" % bytes(delta[:4]))
    at, size = 4, len(delta)

    def number(width):
        nonlocal at
        if at + width > size:
            raise ValueError("rdiff delta cut short at byte %d" % at)
        value = int.from_bytes(delta[at:at + width], "big")
        at += width
        return value

    commands = []
    while True:
        opcode = number(1)
        if opcode == DELTA_END:
            break
        if opcode <= LITERAL_SHORT_LAST:
            length = opcode
        elif opcode <= LITERAL_SIZED_LAST:
            length = number(WIDTHS[opcode - LITERAL_SHORT_LAST - 1])
        elif opcode <= COPY_LAST:
            k = opcode - COPY_FIRST
            offset = number(WIDTHS[k // 4])
            commands.append(("copy", offset, number(WIDTHS[k % 4])))
            continue
        else:
            raise ValueError("rdiff delta: unknown opcode 0x%02x at byte %d" % (opcode, at - 1))
        if at + length > size:
            raise ValueError("rdiff delta: literal of %d bytes at byte %d runs past the end" % (length, at))
        commands.append(("literal", at, length))
        at += length
    if at != size:
        raise ValueError("rdiff delta: %d bytes after END" % (size - at))
    return commands


def check_rebuild(commands, delta, old, new):
    """Raises RuntimeError unless the literals and the copied ranges of
    `old`, in order, are exactly `new`: a parse that rebuilds the newer file
    byte for byte read every command right."""
    delta, old, new = memoryview(delta), memoryview(old), memoryview(new)
    at = 0
    for kind, start, length in commands:
        if kind == "copy":
            if start + length > len(old):
                raise RuntimeError("rdiff delta copies [%d, %d) from an older file of %d bytes"
                                   % (start, start + length, len(old)))
            piece = old[start:start + length]
        else:
            piece = delta[start:start + length]
        if new[at:at + length] != piece:
            raise RuntimeError("rdiff delta does not rebuild the newer file: the %s of %d bytes at byte %d of it"
                               " differs" % (kind, length, at))
        at += length
    if at != len(new):
        raise RuntimeError("rdiff delta rebuilds %d bytes of a newer file of %d" % (at, len(new)))


def copied_ranges(commands):
    """The union of the ranges [offset, offset + length) of the older file
    that the copies name, as sorted disjoint (start, end) pairs."""
    merged = []
    for start, end in sorted((offset, offset + length) for kind, offset, length in commands if kind == "copy"):
        if merged and start <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([start, end])
    return merged


def distinct_copied(commands):
    """Bytes of the older file in the union of the copied ranges: each byte
    once, however often the delta copies it."""
    return sum(end - start for start, end in copied_ranges(commands))


def equal_blocks_copied(commands, old, block_size):
    """Bytes of the older file in blocks whose contents the delta's copies
    bring into the newer file: a block lying whole inside a copied range,
    and every block equal to one such (the last block compared with blocks
    of its own size only).  rdiff names one of several equal blocks; a scan
    that reports each block the newer file holds counts them all, so this
    is the figure that counts as such a scan does."""
    size = len(old)
    if size == 0:
        return 0
    blocks = (size + block_size - 1) // block_size
    delivered = set()
    for start, end in copied_ranges(commands):
        # Blocks whose whole range [i * block_size, min((i + 1) * block_size, size)) lies in [start, end).
        block = -(-start // block_size)
        while block < blocks and min((block + 1) * block_size, size) <= end:
            delivered.add(block)
            block += 1
    view = memoryview(old)

    def key(block):
        return hashlib.blake2b(view[block * block_size:(block + 1) * block_size], digest_size=16).digest()
    wanted = {key(block) for block in delivered}
    total = 0
    for block in range(blocks):
        if block in delivered or key(block) in wanted:
            total += min(block_size, size - block * block_size)
    return total


def rdiff_reuse(rsig, block_size, old, new, directory):
    """(distinct, equal, copies): the bytes of `old` that the delta from
    `rsig` to `new` reuses, each once; the same counting every block equal
    to a reused one (equal_blocks_copied); and the bytes of `new` the delta
    makes by copying (`rdiff -s`'s copy figure, which counts a range each
    time it is copied).  The delta goes to a file in `directory`, is parsed and must
    rebuild `new` from `old`; RuntimeError otherwise."""
    handle, delta_path = tempfile.mkstemp(prefix="rdiff-delta-", dir=directory)
    os.close(handle)
    try:
        done = subprocess.run(["rdiff", "-f", "-s", "delta", rsig, new, delta_path], check=True,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        with open(delta_path, "rb") as f:
            delta = f.read()
    finally:
        os.remove(delta_path)
    copies = copy_statistics(done.stderr)
    try:
        commands = delta_commands(delta)
    except ValueError as error:
        raise RuntimeError("%s (delta of %s against %s)" % (error, new, rsig))
    with open(old, "rb") as f:
        old_data = f.read()
    with open(new, "rb") as f:
        new_data = f.read()
    check_rebuild(commands, delta, old_data, new_data)
    copied = sum(length for kind, _, length in commands if kind == "copy")
    if copied != copies:
        raise RuntimeError("rdiff -s says its delta copies %d bytes, the delta itself %d (%s)" % (copies, copied, new))
    return distinct_copied(commands), equal_blocks_copied(commands, old_data, block_size), copies


# The floors read the file whole into a fresh buffer, as a program that loads
# a file does; the goals are set against these.  Reading in chunks into one
# reused buffer is several times faster (the page cache's copy alone, no page
# faults): it is shown beside them as the strictest floor.
def read_alone(path):
    with open(path, "rb") as f:
        f.read()


def read_adler(path):
    with open(path, "rb") as f:
        return zlib.adler32(f.read())


READ_CHUNK = MIB


def read_chunks(path):
    buffer = bytearray(READ_CHUNK)
    view = memoryview(buffer)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(view):
            pass


def md4_available():
    if not have("openssl"):
        return False
    done = subprocess.run(["openssl", "dgst", "-md4", "-provider", "legacy", "-provider", "default", os.devnull],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return done.returncode == 0


def read_md4(path):
    # hashlib lost MD4 with OpenSSL 3; the command loads the legacy provider.
    subprocess.run(["openssl", "dgst", "-md4", "-provider", "legacy", "-provider", "default", path],
                   check=True, stdout=subprocess.DEVNULL)


# ---------------------------------------------------------------- children, one per vector level

class Child:
    """A process that imports pellorin with PELLORIN_SIMD=level and runs the
    calls it is sent, timing each itself (the pipe's cost stays out)."""

    def __init__(self, level, probes):
        environment = dict(os.environ, PELLORIN_SIMD=level)
        self.level = level
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve"], env=environment,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        hello = self.ask({"op": "probe", "probes": probes})
        self.error = hello.get("error")
        self.threads = hello.get("threads", False)
        self.order = hello.get("order", "not supported yet")

    def ask(self, job):
        self.process.stdin.write((json.dumps(job) + "\n").encode())
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the PELLORIN_SIMD=%s child ended" % self.level)
        return json.loads(line.decode())

    def run(self, signature_path, target_path, threads=1, order="increasing", calls=1, check=False):
        return self.ask({"op": "run", "signature": signature_path, "target": target_path, "threads": threads,
                         "order": order, "calls": calls, "check": check})

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait()


def start_children(levels, probes):
    children, refused = [], []
    for level in levels:
        child = Child(level, probes)
        if child.error:
            refused.append("%s: %s" % (level, child.error))
            child.close()
        else:
            children.append(child)
    return children, refused


def keyword_support(pellorin, signature_path, target_path, keyword, value):
    """Whether wsync takes `keyword`: a build without it refuses keywords
    with TypeError."""
    try:
        pellorin.wsync(signature_path, target_path, **{keyword: value})
        return True
    except TypeError:
        return False


def make_probes(directory):
    """Two tiny cases: the ten-byte example, and a target holding a
    signature's two blocks swapped, which only a scan in any order covers
    whole."""
    probes = {}
    for name, described, target in (("example", b"abcdefghij", b"abcdefghij"), ("swapped", b"abcdefgh", b"efghabcd")):
        described_path = os.path.join(directory, "probe_%s.bin" % name)
        target_path = os.path.join(directory, "probe_%s_target.bin" % name)
        for path, data in ((described_path, described), (target_path, target)):
            with open(path, "wb") as f:
                f.write(data)
        probes[name] = (signature(described_path, 4), target_path)
    return probes


def capabilities(pellorin, probes):
    """What this build of wsync offers: {"threads": bool, "order": text}.

    order is "supported", "not supported yet" (the keyword is refused) or
    "accepted, scans in increasing order" (the keyword is taken but the
    swapped blocks are not both found)."""
    example = probes["example"]
    takes = {"threads": keyword_support(pellorin, example[0], example[1], "threads", 1)}
    if not keyword_support(pellorin, example[0], example[1], "order", "increasing"):
        takes["order"] = "not supported yet"
    else:
        try:
            found = len(pellorin.wsync(probes["swapped"][0], probes["swapped"][1], order="any")[1])
        except (ValueError, RuntimeError, NotImplementedError):
            found = 0
        takes["order"] = "supported" if found == 2 else "accepted, scans in increasing order"
    return takes


def serve():
    replies = sys.stdout
    sys.stdout = sys.stderr  # nothing but replies goes down the pipe
    try:
        import pellorin
    except Exception as error:  # a refused PELLORIN_SIMD refuses the import
        replies.write(json.dumps({"error": str(error)}) + "\n")
        replies.flush()
        return
    takes = {}
    for line in sys.stdin:
        job = json.loads(line)
        if job["op"] == "probe":
            takes = capabilities(pellorin, job["probes"])
            reply = takes
        else:
            reply = serve_run(pellorin, takes, job)
        replies.write(json.dumps(reply) + "\n")
        replies.flush()


def serve_run(pellorin, takes, job):
    keywords = {}
    if takes["threads"]:
        keywords["threads"] = job["threads"]
    elif job["threads"] != 1:
        return {"unsupported": "threads= not supported yet"}
    if takes["order"] == "supported":
        keywords["order"] = job["order"]
    elif job["order"] != "increasing":
        return {"unsupported": "order=%r %s" % (job["order"], takes["order"])}
    result = None
    start = time.perf_counter()
    for _ in range(job["calls"]):
        result = pellorin.wsync(job["signature"], job["target"], **keywords)
    seconds = time.perf_counter() - start
    reply = {"seconds": seconds}
    if job["check"]:
        reply["check"] = zlib.crc32(repr(result).encode())
        reply["covered"] = covered_bytes(result)
    return reply


# ---------------------------------------------------------------- timing

def peer(action):
    """A contender timed here, in the parent."""
    def run(check=False):
        start = time.perf_counter()
        value = action()
        reply = {"seconds": time.perf_counter() - start}
        if check:
            reply["value"] = value
        return reply
    return run


def measure(contenders, rounds, warm_up=True):
    """Median seconds of each (key, run) contender, run in alternation.

    The first call of each is also asked for its result's check; an
    unsupported contender is asked once and then left out.  Returns
    {key: {"seconds": median or None, "unsupported": text, "check": ..., ...}}.
    """
    results, times = {}, {}
    for round_number in range(rounds + (1 if warm_up else 0)):
        for key, run in contenders:
            if "unsupported" in results.get(key, {}):
                continue
            first = key not in results
            reply = run(first)
            if first:
                results[key] = dict(reply)
                times[key] = []
            if "unsupported" in reply or (warm_up and round_number == 0):
                continue
            times[key].append(reply["seconds"])
    for key, entry in results.items():
        entry["seconds"] = statistics.median(times[key]) if times.get(key) else None
    return results


if __name__ == "__main__" and sys.argv[1:] == ["--serve"]:
    serve()
