"""Gzip-compressed signatures: read as their text by wsync and match, written
by `signature --gzip`, refused in one clear error when damaged."""
import gzip
import io
import json
import os
import random

import pytest

import pellorin
import model
from test_cli import run


def gzip_forms(text):
    """The ways a signature may have been compressed on its travels."""
    named = io.BytesIO()
    with gzip.GzipFile(filename="described.sig", mode="wb", fileobj=named, mtime=0) as f:
        f.write(text)
    half = len(text) // 2
    return {
        "level 9": gzip.compress(text, 9),
        "level 1, file name in the header": named.getvalue(),
        "two members": gzip.compress(text[:half]) + gzip.compress(text[half:]),
    }


def described_and_target(size, seed):
    rng = random.Random(seed)
    described = bytes(rng.getrandbits(8) for _ in range(size))
    # parts of the described file, moved, among bytes of its own
    target = os.urandom(300) + described[size // 2:] + os.urandom(77) + described[:size // 3]
    return described, target


@pytest.mark.parametrize("size, block_size", [(0, 4096), (10, 4), (20000, 64), (70000, 512)])
def test_wsync_and_match_read_gzip_as_the_text(size, block_size, files):
    described, target = described_and_target(size, size)
    text = model.signature_text(described, block_size)
    text_path = files.write(text, "text.sig")
    target_path = files.write(target)
    expected = pellorin.wsync(text_path, target_path)
    printed = {order: run("match", text_path, target_path, "--json", "--missing", *order).stdout
               for order in ((), ("--any-order",))}
    for name, packed in gzip_forms(text).items():
        path = files.write(packed, "signature.sig.gz")
        result = pellorin.wsync(path, target_path)
        assert repr(result) == repr(expected), name  # repr: the ratio of an empty file is nan
        for order, output in printed.items():
            done = run("match", path, target_path, "--json", "--missing", *order)
            assert done.returncode == 0, done.stderr
            assert done.stdout == output, name
        # from standard input too, whose size is not known beforehand
        done = run("match", "-", target_path, "--json", "--missing", stdin=packed)
        assert done.returncode == 0, done.stderr
        assert done.stdout == printed[()], name


@pytest.mark.parametrize("size, block_size", [(0, 4096), (1, 1), (100000, 512), (300001, 4096)])
def test_signature_gzip_round_trip(size, block_size, files, tmp_path):
    data = os.urandom(size)
    path = files.write(data)
    done = run("signature", path, "--gzip", "--block-size", str(block_size))
    assert done.returncode == 0, done.stderr
    packed = done.stdout
    # Python's gzip module is the oracle for the stream
    assert gzip.decompress(packed) == model.signature_text(data, block_size)
    # no name, no time, system unknown: the same bytes wherever it is written
    assert packed[:10] == b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"
    out = tmp_path / "out.sig.gz"
    done = run("signature", "--gzip", path, "-o", str(out), "--block-size", str(block_size))
    assert done.returncode == 0 and done.stdout == b""
    assert out.read_bytes() == packed
    ratio, matches, sizes = pellorin.wsync(str(out), path)
    blocks = (size + block_size - 1) // block_size
    assert matches == tuple((k, k * block_size) for k in range(blocks))
    if size >= 100000:
        # random digits: deflate stores about half the text
        assert len(packed) < 0.55 * len(model.signature_text(data, block_size))


def damaged_forms():
    text = model.signature_text(b"abcdefghij" * 50, 16)
    packed = gzip.compress(text)
    crc = len(packed) - 8
    return [
        ("cut in the data", packed[:len(packed) // 2], "the gzip stream is cut short"),
        ("cut in the trailer", packed[:-3], "the gzip stream is cut short"),
        ("only the first byte", packed[:1], "the gzip stream is cut short"),
        ("CRC changed", packed[:crc] + bytes([packed[crc] ^ 1]) + packed[crc + 1:],
         "the gzip stream is damaged (incorrect data check)"),
        ("data changed", packed[:40] + bytes([packed[40] ^ 0x55]) + packed[41:], "gzip stream is damaged"),
        ("bytes after the end", packed + b"# BlockSize\n1\n", "data after the end of the gzip stream"),
    ]


@pytest.mark.parametrize("name, packed, problem", damaged_forms(), ids=[f[0] for f in damaged_forms()])
def test_damaged_gzip_signature_is_one_clear_error(name, packed, problem, files):
    path = files.write(packed, "damaged.sig.gz")
    target = files.write(b"abcdefghij" * 50)
    with pytest.raises(ValueError) as raised:
        pellorin.wsync(path, target)
    message = str(raised.value)
    assert "damaged.sig.gz" in message and problem in message
    done = run("match", path, target)
    assert done.returncode == 1 and done.stdout == b""
    lines = done.stderr.decode().splitlines()
    assert len(lines) == 1
    assert lines[0].startswith("pellorin: " + path + ": malformed block signature, line ")
    assert problem in lines[0]


def test_signature_help_names_gzip():
    done = run("signature", "--help")
    assert done.returncode == 0 and b"--gzip" in done.stdout
    assert run("match", "--gzip", "a", "b").returncode == 2  # an option of signature only
