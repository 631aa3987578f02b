"""PELLORIN_SIMD picks the vector level for the whole process, or is refused."""
import json
import os
import random
import re
import subprocess
import sys

import pytest

import model
from test_cli import command_path


def version_levels(env=None):
    """What `pellorin --version` lists: the levels this processor runs, the
    one in use, and {level: reason} for those it cannot run.  The one source
    the test and bench scripts read."""
    done = subprocess.run([command_path(), "--version"], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    listed = [line for line in lines if line.startswith("vector levels: ")]
    assert len(listed) == 1, done.stdout
    match = re.match(r"vector levels: ([a-z0-9 ]+) \(in use: ([a-z0-9]+)\)$", listed[0])
    assert match, listed[0]
    missing = {}
    for line in lines:
        if line.startswith("vector levels not run: "):
            for part in line[len("vector levels not run: "):].split("; "):
                name, reason = part.split(": ", 1)
                missing[name] = reason
    return match.group(1).split(), match.group(2), missing


def levels_this_processor_runs():
    return version_levels()[0]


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


def test_the_version_lists_every_level_once_and_the_one_in_use():
    levels, in_use, missing = version_levels()
    assert levels[0] == "portable"
    assert sorted(levels + list(missing)) == sorted(["portable", "avx2", "avx512"])
    # Without PELLORIN_SIMD the widest level runs; with it, the one it names.
    env = {name: value for name, value in os.environ.items() if name != "PELLORIN_SIMD"}
    assert version_levels(env)[1] == levels[-1]
    for level in levels:
        assert version_levels(dict(os.environ, PELLORIN_SIMD=level))[1] == level
    assert "avx512" not in levels or "avx2" in levels  # the AVX-512 level sums single windows with AVX2


def test_a_level_the_processor_lacks_is_refused_for_the_reason_the_version_gives(sample_signature, files):
    missing = version_levels()[2]
    if not missing:
        pytest.skip("this processor runs every level: no refusal to see")
    for level, reason in missing.items():
        done = run_with_level(level, "match", sample_signature, files.write(b"abcdefghij"))
        assert done.returncode == 1
        line = done.stderr.decode()
        assert line.startswith("pellorin: PELLORIN_SIMD=%s: %s (it can run: " % (level, reason)), line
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
    missing = version_levels()[2]
    if level in missing:
        pytest.skip("%s kernels not run: %s" % (level, missing[level]))
    code = "import pellorin, sys; print(pellorin.wsync(sys.argv[1], sys.argv[2]))"
    env = dict(os.environ, PELLORIN_SIMD=level)
    done = subprocess.run([sys.executable, "-c", code, sample_signature, files.write(b"XXabcdefghij")], env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "(1.0, ((0, 2), (1, 6), (2, 10)), (10, 4, 2))"
