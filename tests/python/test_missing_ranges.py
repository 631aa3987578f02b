"""pellorin.missing_ranges: what is left to fetch after a wsync call, the
same ranges as `pellorin match --missing` and as the model counts them byte
by byte; and pellorin.__version__."""
import json
import random

import pytest

import model
import pellorin
from test_cli import run
from test_differential import edited


def consistent_case(seed):
    """A described file, its signature as the writer makes it, and an edited
    copy as the target: the sizes always add up."""
    rng = random.Random(seed)
    described = bytes(rng.choice(b"abc") if rng.random() < 0.3 else rng.randrange(256)
                      for _ in range(rng.choice([0, 1, rng.randint(2, 40), rng.randint(40, 700)])))
    block_size = rng.choice([1, 2, 3, rng.randint(4, 16), rng.randint(17, 120)])
    return described, model.signature_text(described, block_size), edited(rng, described)


@pytest.mark.parametrize("order", ["increasing", "any"])
def test_the_ranges_agree_with_the_command_and_the_model(order, files):
    checked_with_gaps = 0
    for seed in range(60):
        described, signature, target = consistent_case(seed)
        signature_path, target_path = files.write(signature), files.write(target)
        result = pellorin.wsync(signature_path, target_path, order=order)
        ranges = pellorin.missing_ranges(result)
        assert type(ranges) is tuple and all(type(r) is tuple and len(r) == 2 for r in ranges)
        assert [list(r) for r in ranges] == model.missing_ranges(signature, result[1]), "seed %d" % seed
        options = ["--increasing"] if order == "increasing" else []
        done = run("match", signature_path, target_path, "--missing", "--json", *options)
        assert json.loads(done.stdout)["missing"] == [list(r) for r in ranges], "seed %d" % seed
        checked_with_gaps += 0 < len(ranges) and sum(e - s for s, e in ranges) < len(described)
    assert checked_with_gaps > 10


@pytest.mark.parametrize("result, ranges", [
    ((1.0, ((0, 0), (1, 4), (2, 8)), (10, 4, 2)), ()),
    ((0.4, ((0, 2),), (10, 4, 2)), ((4, 10),)),
    ((0.6, ((2, 8), (0, 2)), (10, 4, 2)), ((4, 8),)),        # in any order, unsorted
    ((0.2, ((2, 0), (2, 5)), (10, 4, 2)), ((0, 8),)),        # a block twice
    ((0.0, (), (10, 4, 2)), ((0, 10),)),
    ((float("nan"), (), (0, 0, 0)), ()),                    # the empty signature
    ((float("nan"), (), (0, 4096, 0)), ()),
    ((0.5, ((1, 0),), (8, 4, 4)), ((0, 4),)),
])
def test_the_ranges_of_small_results(result, ranges):
    assert pellorin.missing_ranges(result) == ranges


class Tuple(tuple):
    pass


@pytest.mark.parametrize("argument, error, words", [
    ([1.0, (), (10, 4, 2)], TypeError, "must be a tuple, not list"),
    ((1.0, ()), ValueError, "must have 3 items, not 2"),
    ((1, (), (10, 4, 2)), TypeError, "the ratio must be float, not int"),
    ((1.0, [], (10, 4, 2)), TypeError, "the matches must be a tuple, not list"),
    ((1.0, (), [10, 4, 2]), TypeError, "the sizes must be a tuple, not list"),
    ((1.0, (), (10, 4)), ValueError, "the sizes must have 3 items, not 2"),
    ((1.0, ([0, 0],), (10, 4, 2)), TypeError, "each match must be a tuple, not list"),
    ((1.0, ((0,),), (10, 4, 2)), ValueError, "each match must have 2 items, not 1"),
    ((1.0, ((0, 0.0),), (10, 4, 2)), TypeError, "a match's offset must be int, not float"),
    ((1.0, ((True, 0),), (10, 4, 2)), TypeError, "a match's block must be int, not bool"),
    ((1.0, ((3, 0),), (10, 4, 2)), ValueError, "a match's block must be from 0 to 2, not 3"),
    ((1.0, ((-1, 0),), (10, 4, 2)), ValueError, "a match's block must be from 0 to 2, not -1"),
    ((1.0, ((0, -1),), (10, 4, 2)), ValueError, "a match's offset must be from 0"),
    ((1.0, ((0, 2 ** 64),), (10, 4, 2)), ValueError, "a match's offset must be from 0"),
    ((1.0, ((0, 0),), (0, 4, 0)), ValueError, "a match, but the sizes describe no block"),
    ((1.0, (), ("10", 4, 2)), TypeError, "FileSize must be int, not str"),
    ((1.0, (), (-1, 4, 2)), ValueError, "FileSize must be from 0"),
    ((1.0, (), (10, 65536, 2)), ValueError, "BlockSize must be from 0 to 65535, not 65536"),
    ((1.0, (), (11, 4, 2)), ValueError, "describe no row of blocks"),   # 4 + 4 + 2 is 10
    ((1.0, (), (10, 4, 0)), ValueError, "describe no row of blocks"),
    ((1.0, (), (10, 4, 5)), ValueError, "describe no row of blocks"),
    ((1.0, (), (10, 0, 2)), ValueError, "describe no row of blocks"),
    (None, TypeError, "must be a tuple, not NoneType"),
])
def test_an_argument_not_shaped_like_a_result_is_refused(argument, error, words):
    with pytest.raises(error) as raised:
        pellorin.missing_ranges(argument)
    assert words in str(raised.value)
    assert str(raised.value).startswith("missing_ranges(): ")


def test_a_tuple_subclass_and_keywords():
    assert pellorin.missing_ranges(Tuple((0.0, Tuple(), Tuple((10, 4, 2))))) == ((0, 10),)
    with pytest.raises(TypeError):
        pellorin.missing_ranges(result=(0.0, (), (10, 4, 2)))
    with pytest.raises(TypeError):
        pellorin.missing_ranges()


def test_the_version_is_the_commands():
    done = run("--version")
    assert done.stdout.decode().splitlines()[0] == "pellorin %s" % pellorin.__version__
    assert pellorin.__version__.count(".") == 2
