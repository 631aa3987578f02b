"""The native module against the plain model, on many random cases, in
both orders.

Every case comes from its seed alone: a failure names the seed, and
`make_case(seed)` rebuilds the signature and the target to replay it.
"""
import math
import random

import pytest

import pellorin
import model


def described_file(rng):
    kind = rng.choice(["random", "alphabet", "repeated", "zeros"])
    n = rng.choice([0, 1, 2, rng.randint(3, 64), rng.randint(64, 600)])
    if kind == "random":
        return bytes(rng.randrange(256) for _ in range(n))
    if kind == "alphabet":
        return bytes(rng.choice(b"ab") for _ in range(n))
    if kind == "repeated":
        unit = bytes(rng.randrange(256) for _ in range(rng.randint(1, 9)))
        return (unit * (n // len(unit) + 1))[:n]
    return bytes(n)


def edited(rng, data):
    """The described file with insertions, deletions, moves, repeats and flips."""
    target = bytearray(data)
    for _ in range(rng.randint(0, 5)):
        op = rng.choice(["insert", "delete", "move", "repeat", "flip"])
        at = rng.randint(0, len(target))
        length = rng.randint(1, 40)
        if op == "insert":
            target[at:at] = bytes(rng.randrange(256) for _ in range(length))
        elif op == "delete":
            del target[at:at + length]
        elif op == "move" and target:
            piece = target[at:at + length]
            del target[at:at + length]
            to = rng.randint(0, len(target))
            target[to:to] = piece
        elif op == "repeat":
            target[at:at] = target[max(0, at - length):at]
        elif op == "flip" and target:
            target[min(at, len(target) - 1)] ^= 1 << rng.randrange(8)
    if rng.random() < 0.2:
        target = bytes(rng.randrange(256) for _ in range(rng.randint(0, 20))) + bytes(target)
    return bytes(target)


def tampered(rng, lines):
    """Now and then a signature that no writer made: odd sizes, uppercase
    digests, a lost or an extra line, long lines."""
    lines = list(lines)
    roll = rng.random()
    if roll < 0.08 and len(lines) > 3:
        index = lines.index("# LastBlockSize") + 1
        lines[index] = str(rng.randint(0, 70))
    elif roll < 0.14:
        index = lines.index("# BlockSize") + 1
        lines[index] = rng.choice(["0", "65537", "-1", " 3x"])
    elif roll < 0.20 and "# StrongHash" in lines and lines[-1] != "# StrongHash":
        lines[-1] = lines[-1].upper()
    elif roll < 0.24:
        del lines[rng.randrange(len(lines))]
    elif roll < 0.28:
        lines.insert(rng.randint(0, len(lines)), rng.choice(["", "# BlockNum", "7", "#", "x" * 80]))
    elif roll < 0.32:
        lines.append(rng.choice(["# FileSize", "# Other"]))
        lines.append(str(rng.randint(-5, 5000)))
    return lines


def make_case(seed):
    rng = random.Random(seed)
    described = described_file(rng)
    block_size = rng.choice([1, 2, 3, rng.randint(4, 16), rng.randint(17, 200)])
    if rng.random() < 0.7:  # mostly several blocks per file
        block_size = max(1, min(block_size, len(described) // 3))
    lines = tampered(rng, model.signature_lines(described, block_size))
    newline = "\r\n" if rng.random() < 0.2 else "\n"
    signature = "".join(line + newline for line in lines).encode()
    if rng.random() < 0.8:
        target = edited(rng, described)
    else:
        target = bytes(rng.randrange(256) for _ in range(rng.randint(0, 300)))
    return signature, target


def same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b and type(a) is type(b)


# Every thread count gives the one result: one thread, workers beside it,
# and an odd count.  The model runs once a case.
THREADS = (1, 2, 3)


# The order as the call names it (None: left to the default, increasing),
# and the model's scan in that order.
ORDERS = [(None, model.wsync), ("any", model.wsync_any)]


@pytest.mark.parametrize("order, wsync_model", ORDERS, ids=["increasing", "any"])
@pytest.mark.parametrize("first_seed", range(0, 1500, 100))
def test_native_agrees_with_the_model(order, wsync_model, first_seed, files):
    options = {} if order is None else {"order": order}
    for seed in range(first_seed, first_seed + 100):
        signature, target = make_case(seed)
        signature_path, target_path = files.write(signature), files.write(target)
        try:
            expected = wsync_model(signature, target)
        except model.Malformed as problem:
            for threads in THREADS:
                with pytest.raises(ValueError, match=str(problem)):
                    pellorin.wsync(signature_path, target_path, threads=threads, **options)
            continue
        for threads in THREADS:
            got = pellorin.wsync(signature_path, target_path, threads=threads, **options)
            assert same(got, expected), "seed %d, %d threads, %s: signature %r target %r: got %r, model %r" % (
                seed, threads, order or "increasing", signature, target, got, expected)
