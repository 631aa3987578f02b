"""PELLORIN_SIMD picks the vector level for the whole process, or is refused."""
import json
import os
import random
import subprocess
import sys

import pytest

import model
from test_cli import command_path


def levels_this_processor_runs():
    flags = set()
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("flags"):
                    flags.update(line.split(":", 1)[1].split())
    except OSError:
        pytest.skip("no /proc/cpuinfo: cannot tell which levels this processor runs")
    return ["portable"] + [level for level, flag in (("avx2", "avx2"), ("avx512", "avx512f")) if flag in flags]


def run_with_level(level, *args):
    env = dict(os.environ, PELLORIN_SIMD=level)
    return subprocess.run([command_path()] + list(args), env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


def test_every_level_this_processor_runs_gives_the_same_result(files):
    rng = random.Random(5)
    described = bytes(rng.randrange(256) for _ in range(40000))
    # Edits, a shuffled piece and a run of zeros, so that matches, look-ahead
    # past matches and long no-match runs all occur.
    target = described[:7000] + b"\0" * 9000 + described[20000:33000] + described[7000:20000] + b"xyz"
    signature = files.write(model.signature_text(described, 512))
    target_path = files.write(target)
    outputs = {}
    for level in levels_this_processor_runs():
        done = run_with_level(level, "match", signature, target_path, "--json", "--increasing")
        assert done.returncode == 0, (level, done.stderr)
        outputs[level] = json.loads(done.stdout.decode())
    expected = model.wsync(model.signature_text(described, 512), target)
    for level, output in outputs.items():
        assert [tuple(m) for m in output["matches"]] == list(expected[1]), level


@pytest.mark.parametrize("value, message", [
    ("bogus", "PELLORIN_SIMD=bogus: unknown vector level (use portable, avx2 or avx512)"),
    ("AVX2 ", "PELLORIN_SIMD=AVX2 : unknown vector level (use portable, avx2 or avx512)"),
])
def test_an_unknown_level_is_refused_with_one_line(value, message, sample_signature, files):
    done = run_with_level(value, "match", sample_signature, files.write(b"abcdefghij"))
    assert done.returncode == 1
    assert done.stderr.decode() == "pellorin: " + message + "\n"
    assert done.stdout == b""


def test_a_level_the_processor_lacks_is_refused(sample_signature, files):
    lacking = [level for level in ("avx2", "avx512") if level not in levels_this_processor_runs()]
    if not lacking:
        pytest.skip("this processor runs every level: no refusal to see")
    done = run_with_level(lacking[-1], "match", sample_signature, files.write(b"abcdefghij"))
    assert done.returncode == 1
    line = done.stderr.decode()
    assert line.startswith("pellorin: PELLORIN_SIMD=%s: this processor has no " % lacking[-1]), line
    assert line.count("\n") == 1


def test_the_module_refuses_to_import_with_a_level_it_cannot_run():
    code = "import pellorin"
    env = dict(os.environ, PELLORIN_SIMD="bogus")
    done = subprocess.run([sys.executable, "-c", code], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert done.returncode != 0
    assert done.stderr.strip().splitlines()[-1] == \
        "RuntimeError: PELLORIN_SIMD=bogus: unknown vector level (use portable, avx2 or avx512)"


@pytest.mark.parametrize("level", ["portable", "avx2", "avx512"])
def test_the_module_imports_at_every_level_this_processor_runs(level, sample_signature, files):
    if level not in levels_this_processor_runs():
        pytest.skip("%s kernels not run: this processor lacks them" % level)
    code = "import pellorin, sys; print(pellorin.wsync(sys.argv[1], sys.argv[2]))"
    env = dict(os.environ, PELLORIN_SIMD=level)
    done = subprocess.run([sys.executable, "-c", code, sample_signature, files.write(b"XXabcdefghij")], env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "(1.0, ((0, 2), (1, 6), (2, 10)), (10, 4, 2))"
