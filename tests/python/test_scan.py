"""The sliding scan as Python sees it."""
import math

import pytest

import pellorin
import model
from conftest import signature_from_fields

DESCRIBED = b"abcdefghij"  # blocks abcd, efgh, ij


@pytest.mark.parametrize("target, matches, ratio", [
    (b"abcdefghij", ((0, 0), (1, 4), (2, 8)), 1.0),
    (b"XXabcdefghij", ((0, 2), (1, 6), (2, 10)), 1.0),
    # the last block is tried only at offset 8, where ZZ stands
    (b"abcdefghZZij", ((0, 0), (1, 4)), 0.800000011920929),
    # abcd at 4 is no longer eligible; the last block is tried only at 4
    (b"efghabcdij", ((1, 0),), 0.4000000059604645),
    (b"abcdabcd", ((0, 0),), 0.4000000059604645),
    (b"abc", (), 0.0),
    (b"", (), 0.0),
    (b"xyzxyzxyzxyz", (), 0.0),
    # the last block only ever in its own window, once
    (b"abcdefghijij", ((0, 0), (1, 4), (2, 8)), 1.0),
])
def test_examples(target, matches, ratio, sample_signature, files):
    assert pellorin.wsync(sample_signature, files.write(target)) == (ratio, matches, (10, 4, 2))


@pytest.mark.parametrize("size, block_size", [(1, 1), (4096, 4096), (10000, 512), (65535 * 3 + 5, 65535)])
def test_identity_finds_every_block_in_place(size, block_size, files):
    data = bytes((i * 131 + (i >> 7)) % 251 for i in range(size))
    ratio, matches, sizes = pellorin.wsync(files.write(model.signature_text(data, block_size)),
                                           files.write(data))
    blocks = (size + block_size - 1) // block_size
    assert matches == tuple((k, k * block_size) for k in range(blocks))
    assert ratio == 1.0
    assert sizes == (size, block_size, size - (blocks - 1) * block_size)


@pytest.mark.parametrize("covered_of, ratio", [((1, 3), 0.3333333432674408), ((8, 10), 0.800000011920929),
                                               ((4, 2), 2.0)])
def test_ratio_is_rounded_to_single_precision(covered_of, ratio, files):
    covered, file_size = covered_of
    data = b"q" * covered
    signature = signature_from_fields(block_size=covered, last_block_size=covered, block_num=1,
                                      file_size=file_size, weak=[model.weak_sum(data)],
                                      strong=[model.md4_hex(data)])
    assert pellorin.wsync(files.write(signature), files.write(data))[0] == ratio


def test_file_size_zero_gives_nan_or_infinity(files):
    data = b"abcd"
    found = signature_from_fields(block_size=4, last_block_size=4, block_num=1, file_size=0,
                                  weak=[model.weak_sum(data)], strong=[model.md4_hex(data)])
    ratio, matches, _ = pellorin.wsync(files.write(found), files.write(data))
    assert matches == ((0, 0),) and ratio == math.inf
    ratio, matches, _ = pellorin.wsync(files.write(found), files.write(b"wxyz"))
    assert matches == () and math.isnan(ratio)


def test_uppercase_strong_hash_never_matches(files):
    data = b"abcd"
    signature = signature_from_fields(block_size=4, last_block_size=4, block_num=1, file_size=4,
                                      weak=[model.weak_sum(data)], strong=[model.md4_hex(data).upper()])
    assert pellorin.wsync(files.write(signature), files.write(data)) == (0.0, (), (4, 4, 4))


def test_weak_collision_is_confirmed_by_digest(files):
    # "aca" and "bab" share an Adler-32; a window of one is not the other,
    # and the walk goes on past the failed candidate to the next one.
    assert model.weak_sum(b"aca") == model.weak_sum(b"bab")
    signature = model.signature_text(b"babxyz", 3)
    assert pellorin.wsync(files.write(signature), files.write(b"aca"))[1] == ()
    signature = model.signature_text(b"acababxyz", 3)
    assert pellorin.wsync(files.write(signature), files.write(b"--bab"))[1] == ((1, 2),)


def test_block_size_zero_matches_empty_windows_and_ends(files):
    empty = model.md4_hex(b"")
    # Three empty blocks, then a last block of 2 bytes.  Empty windows match
    # at offset 0 without moving; the last block's window is tried there too.
    signature = signature_from_fields(block_size=0, last_block_size=2, block_num=4, file_size=2,
                                      weak=[1, 1, 1, model.weak_sum(b"xy")],
                                      strong=[empty] * 3 + [model.md4_hex(b"xy")])
    result = pellorin.wsync(files.write(signature), files.write(b"xyz"))
    assert result == (1.0, ((0, 0), (1, 0), (2, 0), (3, 0)), (2, 0, 2))
    # With no last-block match, the scan walks the whole target and ends.
    assert pellorin.wsync(files.write(signature), files.write(b"abc"))[1] == ((0, 0), (1, 0), (2, 0))


def test_last_block_size_equal_to_block_size_matches_anywhere(files):
    signature = model.signature_text(b"abcdefgh", 4)  # LastBlockSize 4
    result = pellorin.wsync(files.write(signature), files.write(b"abcdZZZefgh"))
    assert result == (1.0, ((0, 0), (1, 7)), (8, 4, 4))


def test_repetitive_blocks_match_one_per_window(files):
    data = bytes(64 * 5000)
    result = pellorin.wsync(files.write(model.signature_text(data, 64)), files.write(data))
    assert result[1] == tuple((k, 64 * k) for k in range(5000))
