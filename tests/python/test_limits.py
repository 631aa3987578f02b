"""Limits: targets past 4 GiB, threads, and signatures of random garbage."""
import os
import random
import re
import shutil
import subprocess
import sys
import sysconfig
import threading

import pytest

import pellorin
import model
from conftest import core_case

GIB = 1 << 30


@core_case
@pytest.mark.skipif(sys.platform == "win32", reason="holes in a file are seen through st_blocks, a POSIX field")
def test_target_past_four_gib_reports_true_offsets(files, tmp_path):
    # A sparse target: 4 GiB + 17 bytes of hole, then the described blocks.
    described = bytes(random.Random(3).randrange(256) for _ in range(3 * 4096 + 100))
    signature = files.write(model.signature_text(described, 4096))
    target = tmp_path / "sparse.bin"
    start = 4 * GIB + 17
    try:
        with open(target, "wb") as f:
            f.seek(start)
            f.write(described)
    except OSError as error:
        pytest.fail("cannot make a sparse file of %d bytes here: %s" % (start + len(described), error))
    if getattr(os.stat(target), "st_blocks", 0) * 512 > 64 << 20:  # no st_blocks on Windows
        pytest.fail("this file system does not keep holes; the test needs a sparse file")
    # Every core: 4 GiB of hole to scan, and the segments' offsets past 32 bits.
    ratio, matches, sizes = pellorin.wsync(signature, str(target), threads=0)
    assert matches == ((0, start), (1, start + 4096), (2, start + 8192), (3, start + 12288))
    assert ratio == 1.0
    assert sizes == (len(described), 4096, 100)


def test_threads_get_the_results_of_a_single_call(files):
    # wsync releases the interpreter lock while it reads and scans, so these
    # calls overlap; they must never see each other's working state.
    rng = random.Random(9)
    cases = []
    for i in range(6):
        data = bytes(rng.randrange(256) for _ in range(20000 + 3000 * i))
        target = data[5000:] + data[:5000]
        cases.append((files.write(model.signature_text(data, 64 + 100 * i)), files.write(target)))
    expected = [pellorin.wsync(*case) for case in cases]
    failures = []

    def worker(seed):
        order = list(range(len(cases)))
        random.Random(seed).shuffle(order)
        for _ in range(10):
            for i in order:
                if pellorin.wsync(*cases[i]) != expected[i]:
                    failures.append(i)

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert all(result[1] for result in expected)  # the cases do match blocks


GARBAGE_RUNNER = r"""
import random, sys
import pellorin
seed, count, folder = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
pieces = [b"# BlockSize\n", b"# LastBlockSize\n", b"# BlockNum\n", b"# FileSize\n", b"# WeakHash\n",
          b"# StrongHash\n", b"#", b"\n", b"\r\n", b"\r", b"\0", b"-", b"+", b" ", b"\t", b"\xff\xfe",
          b"0", b"1", b"7", b"65535", b"65536", b"4294967297", b"2147483647", b"-2147483648",
          b"9" * 30, b"x" * 80, b"0123456789abcdef" * 2, b"31d6cfe0d16ae931b73c59d7e0c089c0"]
rng = random.Random(seed)
target = folder + "/target"
with open(target, "wb") as f:
    f.write(bytes(rng.randrange(256) for _ in range(3000)) + bytes(500))
outcomes = {"result": 0, "ValueError": 0}
for i in range(count):
    text = b"".join(rng.choice(pieces) for _ in range(rng.randint(0, 60)))
    if rng.random() < 0.1:
        text += bytes(rng.randrange(256) for _ in range(rng.randint(0, 200)))
    path = folder + "/sig"
    with open(path, "wb") as f:
        f.write(text)
    try:
        result = pellorin.wsync(path, target)
        assert isinstance(result, tuple) and len(result) == 3
        outcomes["result"] += 1
    except ValueError:
        outcomes["ValueError"] += 1
print(outcomes)
"""


@pytest.mark.parametrize("seed", range(4))
def test_garbage_signatures_give_a_result_or_value_error(seed, tmp_path):
    # In a child process, so that a crash fails this test instead of ending the run.
    done = subprocess.run([sys.executable, "-c", GARBAGE_RUNNER, str(seed), "1500", str(tmp_path)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          timeout=240)
    assert done.returncode == 0, "seed %d: exit %d\n%s" % (seed, done.returncode, done.stderr[-3000:])
    outcomes = eval(done.stdout.strip().splitlines()[-1])
    assert outcomes["result"] > 0 and outcomes["ValueError"] > 0, outcomes


# Under a cap on its address space the child reads a signature that claims
# two billion blocks and goes on with 192 MiB of blank lines: the weak sums
# they spell (4 bytes each) cannot all fit.  The update reads it as the match
# does, before any seed or source is touched, and OUT is never made.
OUT_OF_MEMORY_CHILD = r"""
import resource, subprocess, sys
import pellorin

call, signature, out, command = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
limit = size + (96 << 20)
if command:
    arguments = ["match", signature, signature] if call == "match" else \
        ["patch", signature, signature, "--from", signature, "-o", out]
    done = subprocess.run(command + arguments, stderr=subprocess.PIPE, universal_newlines=True,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
    print("exit %d %s" % (done.returncode, done.stderr), end="")
else:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        if call == "match":
            pellorin.wsync(signature, signature)
        else:
            pellorin.patch(signature, [signature], out, source=signature)
        print("returned")
    except MemoryError as error:
        print("MemoryError %s" % error)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="caps the address space through /proc and RLIMIT_AS")
@pytest.mark.parametrize("caller", ["module", "command"])
@pytest.mark.parametrize("call", ["match", "patch"])
def test_out_of_memory_names_the_signature_and_the_blocks_read(call, caller, tmp_path):
    signature = tmp_path / "claims.sig"
    signature.write_bytes(b"# BlockNum\n2147483647\n# WeakHash\n" + b"\n" * (192 << 20))
    out = tmp_path / "out"
    command = []
    if caller == "command":
        command = [shutil.which("pellorin", path=sysconfig.get_path("scripts")) or shutil.which("pellorin")]
        assert command[0], "no pellorin command installed"
    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_CHILD, call, str(signature), str(out)] + command,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    if caller == "module":
        found = re.fullmatch(r"MemoryError out of memory reading signature '(.*)' after (\d+) blocks\n", done.stdout)
    else:
        found = re.fullmatch(r"exit 1 pellorin: (.*): out of memory reading it after (\d+) blocks\n", done.stdout)
    assert found, done.stdout
    assert found.group(1) == str(signature)
    assert 0 < int(found.group(2)) < 192 << 20
    assert not out.exists()
