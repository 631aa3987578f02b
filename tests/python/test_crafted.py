"""Signatures made as an attacker would, against the native module's own
hashes, and targets that repeat: the results must stay the model's.

The index orders weak sums by w * 0x9E3779B1 (mod 2^32) with a directory on
the top bits, and two filters sit in front of it (see weak_sum_index.h).  The
cases below put many sums in one directory group, in one run of
consecutive keys, and saturate the filters for the weak sum of a zero
window; the targets are zeros and short periods, where every window after
the first period repeats one already digested.  The cost of each is checked
in bench/, not here: here the results are compared with the plain model.
"""
import os
import random
import zlib

import pytest

import model
import pellorin
from conftest import core_case, signature_from_fields
from test_differential import same

def inverse_mod_2_32(odd):
    """The inverse of an odd number modulo 2^32 (Newton's iteration doubles
    the correct low bits each step: 3, 6, 12, 24, 48)."""
    x = odd
    for _ in range(5):
        x = (x * (2 - odd * x)) & 0xFFFFFFFF
    assert (x * odd) & 0xFFFFFFFF == 1
    return x


def random_bytes(rng, count):
    return rng.getrandbits(8 * count).to_bytes(count, "little") if count else b""


MIX = 0x9E3779B1
MIX_INVERSE = inverse_mod_2_32(MIX)
THIRD = 0xC2B2AE35
MASK = 0xFFFFFFFF


def unmix(key):
    return (key * MIX_INVERSE) & MASK


def second_filter_twin(weak, distinct):
    """A weak sum other than `weak` setting the same bit of the second filter."""
    bits = min(23, max(9, (distinct * 32 - 1).bit_length()))
    product = ((weak ^ (weak >> 13)) * THIRD) & MASK
    x = ((product ^ 1) * inverse_mod_2_32(THIRD)) & MASK
    twin = x ^ (x >> 13) ^ (x >> 26)
    assert twin != weak and ((twin ^ (twin >> 13)) * THIRD) & MASK ^ product < 1 << (32 - bits)
    return twin


def wrong_digest(rng):
    return "%032x" % rng.getrandbits(128)


# Both orders of the scan, each against its model.
ORDERS = pytest.mark.parametrize("order", ["increasing", "any"])
MODELS = {"increasing": model.wsync, "any": model.wsync_any}


def check(files, signature, target, order):
    expected = MODELS[order](signature, target)
    got = pellorin.wsync(files.write(signature), files.write(target), order=order)
    assert same(got, expected), (got, expected)
    return got


def periodic(size, period, seed):
    unit = random_bytes(random.Random(seed), period)
    return (unit * (size // period + 1))[:size]


def with_stray_bytes(data, where):
    data = bytearray(data)
    for at in where:
        data[at] ^= 0x5A
    return bytes(data)


TARGETS = {
    "zeros": bytes(1500),
    "period 2": periodic(1500, 2, 1),
    "period 7": periodic(1500, 7, 2),
    "period 64": periodic(1500, 64, 3),
    "period 65": periodic(1500, 65, 4),
    "period 300": periodic(1500, 300, 7),
    "zeros with stray bytes": with_stray_bytes(bytes(1500), [100, 101, 700, 1200]),
    "period 7, 3, 7": periodic(500, 7, 5) + periodic(500, 3, 6) + periodic(500, 7, 5),
}


@ORDERS
@pytest.mark.parametrize("name", sorted(TARGETS))
@pytest.mark.parametrize("block_size", [1, 5, 32])
def test_repeating_targets_against_their_own_weak_sums(files, name, block_size, order):
    """Every phase's weak sum with a wrong digest: no window may match.  Then
    the right digests of two windows far on, among more wrong ones."""
    target = TARGETS[name]
    rng = random.Random(block_size)
    windows = [target[i:i + block_size] for i in range(310)]
    weak = [zlib.adler32(w) for w in windows]
    strong = [wrong_digest(rng) for _ in windows]
    plain = signature_from_fields(block_size, block_size, len(weak), 1000, weak, strong)
    assert check(files, plain, target, order)[1] == ()
    for at in (1000, 1000 + block_size + 3):
        window = target[at:at + block_size]
        weak += [zlib.adler32(window)] + [zlib.adler32(target[at + k:at + k + block_size]) for k in range(5)]
        strong += [model.md4_hex(window)] + [wrong_digest(rng) for _ in range(5)]
    found = signature_from_fields(block_size, block_size // 2, len(weak), 1000, weak, strong)
    assert check(files, found, target, order)[1] != ()


@ORDERS
def test_many_blocks_share_the_zero_sum(files, order):
    """A thousand blocks of the zero window's sum, wrong digests, then the
    right one: the zeros match it once, and the blocks after it in turn."""
    rng = random.Random(9)
    block_size = 64
    zero = zlib.adler32(bytes(block_size))
    weak = [zero] * 1003
    strong = [wrong_digest(rng) for _ in range(1000)] + [model.md4_hex(bytes(block_size))] * 3
    signature = signature_from_fields(block_size, block_size, len(weak), 9999, weak, strong)
    result = check(files, signature, bytes(3000) + b"x" + bytes(200), order)
    # In any order the three are found together, at 0.
    assert [block for block, _ in result[1]] == [1000, 1001, 1002]


def crafted_index_sums(kind, count):
    if kind == "one directory group":
        return [unmix(0x5A500000 | (i * 3)) for i in range(count)]
    if kind == "consecutive keys":
        return [unmix((0x9ABCDEF0 + i) & MASK) for i in range(count)]
    raise ValueError(kind)


@ORDERS
@pytest.mark.parametrize("kind", ["one directory group", "consecutive keys"])
def test_sums_chosen_against_the_index(files, kind, order):
    """Twenty thousand crafted sums ahead of a real file's blocks, and a
    target with the file's blocks moved about: the blocks are found as the
    model finds them, and so are crafted sums that a window does have."""
    rng = random.Random(kind)
    described = random_bytes(rng, 3000)
    block_size = 50
    blocks = [described[i:i + block_size] for i in range(0, len(described), block_size)]
    target = random_bytes(rng, 40) + described[1500:] + described[:1500] + described[100:700]
    crafted = crafted_index_sums(kind, 20000)
    # A crafted sum placed at a window of the target, with its right digest.
    crafted[777] = zlib.adler32(target[10:10 + block_size])
    strong = [wrong_digest(rng) for _ in crafted]
    strong[777] = model.md4_hex(target[10:10 + block_size])
    weak = crafted + [zlib.adler32(b) for b in blocks]
    strong += [model.md4_hex(b) for b in blocks]
    signature = signature_from_fields(block_size, block_size, len(weak), len(described), weak, strong)
    result = check(files, signature, target, order)
    assert result[1][0] == (777, 10) and len(result[1]) > 10


@ORDERS
@pytest.mark.parametrize("target", ["zeros", "zeros then noise"])
def test_saturated_filters(files, target, order):
    """Sums that fill the filter word of the zero window's sum and set its
    bit in the second table, without holding it: every zero window reaches
    the lookup.  With the zero sum added (right digest), the zeros match."""
    block_size = 128
    zero = zlib.adler32(bytes(block_size))
    key = (zero * MIX) & MASK
    top = key & 0xFFFFF000  # the low 12 bits run through every byte's selector of the filter word
    weak = [unmix(top | low) for low in range(4096) if top | low != key][:4095]
    weak.append(second_filter_twin(zero, len(weak) + 1))
    rng = random.Random(3)
    strong = [wrong_digest(rng) for _ in weak]
    data = bytes(4000) if target == "zeros" else bytes(3000) + random_bytes(rng, 1000)
    assert check(files, signature_from_fields(block_size, block_size, len(weak), 1, weak, strong), data, order)[1] == ()
    weak += [zero, zero]
    strong += [wrong_digest(rng), model.md4_hex(bytes(block_size))]
    result = check(files, signature_from_fields(block_size, 7, len(weak), 1, weak, strong), data, order)
    if order == "increasing":  # the last block taken by a full window at 0
        assert result[1][0] == (len(weak) - 1, 0)
    else:  # the last block, of 7 bytes, is found by no window of 128
        assert result[1] == ()


@core_case
@ORDERS
@pytest.mark.parametrize("target", [b"", b"abc"])
def test_one_probe_run_and_a_short_target(files, target, order):
    """Two hundred thousand sums whose keys are consecutive, before a byte of
    the target is read, and an empty target, which needs no index at all."""
    count = 200000
    weak = [unmix((0x12340000 + i) & MASK) for i in range(count)]
    strong = ["0" * 32] * count
    check(files, signature_from_fields(4096, 4096, count, count * 4096, weak, strong), target, order)


@pytest.mark.skipif(not os.path.exists("/proc/version"), reason="needs procfs")
@ORDERS
def test_a_file_that_states_no_size_is_read_to_its_end(files, order):
    """procfs states a size of 0 (or 4096) whatever a file holds."""
    with open("/proc/version", "rb") as f:
        content = f.read()
    signature = model.signature_text(content, 8)
    expected = MODELS[order](signature, content)
    assert pellorin.wsync(files.write(signature), "/proc/version", order=order) == expected
    assert len(expected[1]) == (len(content) + 7) // 8
