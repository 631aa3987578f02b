"""wsync(..., order="any") against the plain model of the any-order scan:
cases built to collide (in both orders), and the example file worked by
hand.  The random cases of both orders are test_differential.py's.

Every random case comes from its seed alone: a failure names the seed."""
import random

import pytest

import model
import pellorin
from conftest import signature_from_fields
from test_differential import same

THREADS = (1, 2, 3)


# Three-byte tokens of one Adler-32: (97+t, 99-2t, 97+t) for t = -3 .. 1.
TOKENS = [b"^i^", b"_g_", b"`e`", b"aca", b"bab"]


def collision_case(seed):
    """A described file of tokens in blocks of 3 or 6 bytes, so that blocks
    share weak sums with other digests and repeat; the target its blocks
    shuffled, some twice, some dropped, with tokens between; now and then a
    last block of a size of its own.  Returns the signature, the target
    and the described file."""
    rng = random.Random(seed)
    block_size = rng.choice([3, 6])
    described = b"".join(rng.choice(TOKENS[:rng.randint(2, 5)]) for _ in range(rng.randint(1, 60)))
    blocks = [described[i:i + block_size] for i in range(0, len(described), block_size)]
    order = list(range(len(blocks)))
    rng.shuffle(order)
    target = b""
    for k in order:
        target += b"".join(rng.choice(TOKENS) for _ in range(rng.randint(0, 2)))
        if rng.random() < 0.85:
            target += blocks[k] * rng.choice([1, 1, 2])
    lines = model.signature_lines(described, block_size)
    if rng.random() < 0.3:
        lines[lines.index("# LastBlockSize") + 1] = str(rng.randint(0, 8))
    return "".join(line + "\n" for line in lines).encode(), target, described


@pytest.mark.parametrize("order, wsync_model", [("increasing", model.wsync), ("any", model.wsync_any)])
def test_collisions_and_repeats_agree_with_the_model(order, wsync_model, files):
    matched_out_of_order = 0
    for seed in range(300):
        signature, target, _ = collision_case(seed)
        expected = wsync_model(signature, target)
        blocks = [block for block, _ in expected[1]]
        matched_out_of_order += blocks != sorted(blocks)
        signature_path, target_path = files.write(signature), files.write(target)
        for threads in THREADS:
            got = pellorin.wsync(signature_path, target_path, threads=threads, order=order)
            assert same(got, expected), "seed %d, threads %d: got %r, model %r" % (seed, threads, got, expected)
    # In any order the shuffled blocks are found where they stand.
    assert (matched_out_of_order > 100) == (order == "any")


@pytest.mark.parametrize("target, matches, ratio", [
    (b"abcdefghij", ((0, 0), (1, 4), (2, 8)), 1.0),
    (b"efghabcdij", ((1, 0), (0, 4), (2, 8)), 1.0),
    (b"abcdabcd", ((0, 0),), 0.4000000059604645),
    (b"ijabcdefgh", ((2, 0), (0, 2), (1, 6)), 1.0),
    # the last block's own window wherever it fits, here past a gap
    (b"abcdefghZZij", ((0, 0), (1, 4), (2, 10)), 1.0),
    (b"xij", ((2, 1),), 0.20000000298023224),
    (b"efgh", ((1, 0),), 0.4000000059604645),
    (b"abc", (), 0.0),
    (b"", (), 0.0),
])
def test_examples(target, matches, ratio, sample_signature, files):
    target_path = files.write(target)
    for threads in THREADS:
        assert pellorin.wsync(sample_signature, target_path, threads=threads, order="any") == (
            ratio, matches, (10, 4, 2))


def test_repeated_blocks_are_all_found_where_they_first_stand(files):
    """Equal blocks are found together, each adding its size: the ratio can
    pass 1.  The last block, of a size of its own, is found in its own
    window (at 1 too); block 1, a digest of two bytes, by no window of three."""
    abc = model.weak_sum(b"abc"), model.md4_hex(b"abc")
    ab = model.weak_sum(b"ab"), model.md4_hex(b"ab")
    signature = signature_from_fields(block_size=3, last_block_size=2, block_num=4, file_size=6,
                                      weak=[abc[0], ab[0], abc[0], ab[0]], strong=[abc[1], ab[1], abc[1], ab[1]])
    result = pellorin.wsync(files.write(signature), files.write(b"xabcab"), order="any")
    assert result == (1.3333333730697632, ((0, 1), (2, 1), (3, 1)), (6, 3, 2))


@pytest.mark.parametrize("described, block_size, target, matches", [
    # a block that occurs only inside another block's match
    (b"abcdbcde", 4, b"abcde", ((0, 0), (1, 1))),
    # every window a match, each overlapping the one before
    (b"abcdbcdacdab", 4, b"abcdab", ((0, 0), (1, 1), (2, 2))),
    # inside a match and again later: the lowest offset wins
    (b"abcdcdef", 4, b"abcdefXXcdef", ((0, 0), (1, 2))),
    # equal blocks, found together inside the match of another
    (b"ababbabaabab", 4, b"ababab", ((0, 0), (2, 0), (1, 1))),
    # the last block's own, shorter window inside a match
    (b"abcdefghcd", 4, b"abcdefghcd", ((0, 0), (2, 2), (1, 4))),
])
def test_blocks_inside_matches_are_found_at_their_lowest_offset(described, block_size, target, matches, files):
    signature = "".join(line + "\n" for line in model.signature_lines(described, block_size)).encode()
    expected = model.wsync_any(signature, target)
    assert expected[1] == matches
    signature_path, target_path = files.write(signature), files.write(target)
    for threads in THREADS:
        assert pellorin.wsync(signature_path, target_path, threads=threads, order="any") == expected


def test_what_is_left_is_what_the_target_lacks(files):
    """The blocks any order leaves unfound are exactly those whose bytes occur
    at no offset of the target, counted here by bytes.find alone."""
    for seed in range(200):
        signature, target, described = collision_case(seed)
        size, last, num, file_size, _, _ = model.read_signature(signature)
        if last != (len(described) - (num - 1) * size if num else 0):
            continue  # a LastBlockSize no writer makes: the blocks are not the file's
        blocks = [described[k * size:(k + 1) * size] for k in range(num)]
        lacking = sum(len(block) for block in blocks if target.find(block) < 0)
        ratio, matches, _ = pellorin.wsync(files.write(signature), files.write(target), order="any")
        found = sum(len(blocks[k]) for k, _ in matches)
        assert len({k for k, _ in matches}) == len(matches), "seed %d: a block reported twice" % seed
        assert file_size - found == lacking, "seed %d" % seed
