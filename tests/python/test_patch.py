"""The update, pellorin patch and pellorin.patch: the described file rebuilt
byte for byte from seeds and a source, every block checked, OUT replaced only
when all is well."""
import hashlib
import inspect
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import pellorin
import model
from conftest import signature_from_fields
from test_cli import command_path, run
from test_cli_output import leftovers, signalled_midway

BLOCK = 100


def random_bytes(size, seed):
    return random.Random(seed).getrandbits(8 * size).to_bytes(size, "little") if size else b""


NEW = random_bytes(10 * BLOCK + 37, 1)  # ten blocks of 100 and one of 37


class Update:
    """One update's files: the signature of `new`, seeds, the source, OUT."""

    def __init__(self, tmp_path, new=NEW, seeds=(), old_out=None):
        self.folder = tmp_path
        self.new = new
        self.signature = self.write("new.sig", model.signature_text(new, BLOCK))
        self.source = self.write("source", new)
        self.seeds = [self.write("seed%d" % i, seed) for i, seed in enumerate(seeds)]
        self.out = str(tmp_path / "out")
        # An OUT that is there already is replaced only with -f: the
        # command line of an update that has one says it.
        self.force = ["-f"] if old_out is not None else []
        if old_out is not None:
            self.write("out", old_out)

    def write(self, name, content):
        path = str(self.folder / name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def out_bytes(self):
        with open(self.out, "rb") as f:
            return f.read()

    def command(self, *more, source=None):
        return run("patch", self.signature, *self.seeds, "--from", source or self.source, "-o", self.out,
                   *self.force, *more)

    def module(self, **keywords):
        keywords.setdefault("source", self.source)
        return pellorin.patch(self.signature, self.seeds, self.out, **keywords)


def serving(data, calls=None):
    """A fetch callable over `data` that notes what it was asked."""
    def fetch(ranges):
        if calls is not None:
            calls.append(list(ranges))
        return [data[start:end] for start, end in ranges]
    return fetch


def updated(update, via, **keywords):
    """Runs the update one of three ways; the summary as a dict."""
    if via == "command":
        more = ["--sha256", keywords["sha256"]] if "sha256" in keywords else []
        done = update.command("--json", *more)
        assert done.returncode == 0, done.stderr
        assert done.stderr == b""
        return json.loads(done.stdout.decode())
    if via == "callable":
        keywords["source"] = serving(update.new)
    return update.module(**keywords)


VIAS = ["command", "module", "callable"]

SUMMARY_KEYS = {"file_size", "blocks", "blocks_reused", "bytes_reused", "blocks_fetched", "bytes_fetched",
                "bytes_received", "requests", "seconds"}


@pytest.mark.parametrize("via", VIAS)
@pytest.mark.parametrize("case, new, seeds, reused", [
    # blocks 0-2 shifted by 13 bytes in the first seed, 5-7 in the second
    ("two seeds", NEW, [b"x" * 13 + NEW[:300], NEW[500:800] + b"y" * 50], 6),
    # the first seed that holds a block gives it; a seed with nothing in it is harmless
    ("overlapping seeds", NEW, [b"", NEW[:600], NEW[:1037]], 11),
    ("no seed holds anything", NEW, [random_bytes(2000, 2)], 0),
    ("the last block alone", NEW, [NEW[-37:]], 1),
    ("an empty file", b"", [NEW], 0),
    ("one byte", b"z", [b"z"], 1),
])
def test_rebuilds_the_described_file_byte_for_byte(via, case, new, seeds, reused, tmp_path):
    update = Update(tmp_path, new=new, seeds=seeds)
    summary = updated(update, via)
    assert update.out_bytes() == new
    assert set(summary) == SUMMARY_KEYS
    blocks = (len(new) + BLOCK - 1) // BLOCK
    assert (summary["file_size"], summary["blocks"], summary["blocks_reused"]) == (len(new), blocks, reused)
    assert summary["bytes_reused"] + summary["bytes_fetched"] >= len(new)
    assert summary["blocks_reused"] + summary["blocks_fetched"] == blocks
    assert summary["bytes_received"] >= summary["bytes_fetched"]
    assert (summary["requests"] == 0) == (reused == blocks)
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("via", VIAS)
def test_updates_a_seed_in_place(via, tmp_path):
    old = NEW[:400] + b"changed" + NEW[450:]
    update = Update(tmp_path, seeds=[old])
    update.out = update.seeds[0]
    summary = updated(update, via)
    assert update.out_bytes() == NEW
    assert summary["blocks_reused"] == 10 and summary["bytes_fetched"] >= BLOCK
    assert leftovers(tmp_path) == []


def test_the_command_prints_one_line_without_json(tmp_path):
    update = Update(tmp_path, seeds=[NEW[:500]])
    done = update.command()
    assert done.returncode == 0, done.stderr
    line = done.stdout.decode()
    assert line.count("\n") == 1 and line.startswith("rebuilt %s (1037 bytes): 5 of 11 blocks" % update.out)


@pytest.mark.parametrize("size", [0, 1, 55, 56, 63, 64, 65, 119, 120, 100000])
def test_sha256_agrees_with_hashlib(size, tmp_path):
    new = random_bytes(size, size)
    update = Update(tmp_path, new=new, seeds=[new[: size // 2]])
    digest = hashlib.sha256(new).hexdigest()
    update.module(sha256=digest.upper() if size % 2 else digest)
    assert update.out_bytes() == new


@pytest.mark.parametrize("via", ["command", "module"])
@pytest.mark.parametrize("old_out", [None, b"the old file"])
def test_a_sha256_mismatch_leaves_out_untouched(via, old_out, tmp_path):
    update = Update(tmp_path, seeds=[NEW[:500]], old_out=old_out)
    wrong = hashlib.sha256(NEW + b"!").hexdigest()
    before = sorted(os.listdir(str(tmp_path)))
    if via == "command":
        done = update.command("--sha256", wrong)
        assert done.returncode == 1
        message = done.stderr.decode()
        assert message.count("\n") == 1
    else:
        with pytest.raises(ValueError) as caught:
            update.module(sha256=wrong)
        message = str(caught.value)
    assert hashlib.sha256(NEW).hexdigest() in message and wrong in message
    assert sorted(os.listdir(str(tmp_path))) == before
    if old_out is not None:
        assert update.out_bytes() == old_out


@pytest.mark.parametrize("sha256_ok", [True, False])
def test_standard_output_gets_the_finished_file_or_nothing(sha256_ok, tmp_path):
    update = Update(tmp_path, seeds=[NEW[:500]])
    digest = hashlib.sha256(NEW if sha256_ok else NEW + b"!").hexdigest()
    done = run("patch", update.signature, *update.seeds, "--from", update.source, "-o", "-", "--sha256", digest)
    message = done.stderr.decode()
    if sha256_ok:
        assert done.returncode == 0, message
        assert done.stdout == NEW
        assert message.startswith("rebuilt standard output (1037 bytes)") and message.count("\n") == 1
    else:
        assert done.returncode == 1 and done.stdout == b""
        assert message.startswith("pellorin: standard output: the rebuilt file's SHA-256 is ")
        assert message.endswith("; nothing was written\n")
    assert leftovers(tmp_path) == []


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="a FIFO as OUT: POSIX only")
def test_a_fifo_as_out_is_written_not_replaced(tmp_path):
    update = Update(tmp_path, seeds=[NEW[:500]])
    update.out = str(tmp_path / "fifo")
    os.mkfifo(update.out)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(update.out, "rb").read()))
    reader.start()
    done = update.command("--json")
    reader.join(30)
    assert done.returncode == 0, done.stderr
    assert got == [NEW] and json.loads(done.stdout.decode())["blocks_reused"] == 5
    assert sorted(os.listdir(str(tmp_path))) == ["fifo", "new.sig", "seed0", "source"]


@pytest.mark.parametrize("sha256, error", [
    ("ab" * 31, ValueError), ("xy" * 32, ValueError), ("ab" * 33, ValueError), (b"ab" * 32, TypeError),
])
def test_a_malformed_sha256_is_refused_before_anything_is_read(sha256, error, tmp_path):
    calls = []
    with pytest.raises(error, match="sha256"):
        pellorin.patch(str(tmp_path / "absent.sig"), [], str(tmp_path / "out"), source=serving(NEW, calls),
                       sha256=sha256)
    assert calls == [] and os.listdir(str(tmp_path)) == []


class Refused(Exception):
    pass


def fetching(behaviour):
    """Callables that break the rule: their bytes or their results are wrong."""
    def fetch(ranges):
        whole = [NEW[start:end] for start, end in ranges]
        if behaviour == "raises":
            raise Refused("no bytes today")
        if behaviour == "too few":
            return [b"".join(whole)[:-1]]
        if behaviour == "too many":
            return whole + [b"x"]
        if behaviour == "not iterable":
            return 42
        if behaviour == "bytearray":
            return [bytearray(piece) for piece in whole]
        if behaviour == "a generator that raises":
            def pieces():
                yield whole[0][:10]
                raise Refused("dropped")
            return pieces()
        raise AssertionError(behaviour)
    return fetch


@pytest.mark.parametrize("behaviour, error, words", [
    ("raises", Refused, "no bytes today"),
    ("a generator that raises", Refused, "dropped"),
    ("too few", ValueError, "fewer than"),
    ("too many", ValueError, "more bytes than"),
    ("not iterable", TypeError, "iterable of bytes, not int"),
    ("bytearray", TypeError, "iterable of bytes, not of bytearray"),
])
def test_a_callable_that_breaks_the_rule_fails_and_leaves_out_untouched(behaviour, error, words, tmp_path):
    update = Update(tmp_path, seeds=[NEW[:300]], old_out=b"old")
    with pytest.raises(error, match=words):
        update.module(source=fetching(behaviour))
    assert update.out_bytes() == b"old"
    assert leftovers(tmp_path) == []


def test_the_callables_own_exception_propagates_as_it_is(tmp_path):
    update = Update(tmp_path)
    raised = Refused("mine")

    def fetch(ranges):
        raise raised
    with pytest.raises(Refused) as caught:
        update.module(source=fetch)
    assert caught.value is raised
    assert not os.path.exists(update.out) and leftovers(tmp_path) == []


@pytest.mark.parametrize("damaged_calls, ok", [(1, True), (2, False)])
def test_wrong_bytes_are_fetched_once_more_alone_then_the_call_fails(damaged_calls, ok, tmp_path):
    update = Update(tmp_path, seeds=[NEW[:200]], old_out=b"old")
    calls = []

    def fetch(ranges):
        calls.append(list(ranges))
        data = bytearray(b"".join(NEW[start:end] for start, end in ranges))
        if len(calls) <= damaged_calls:
            data[450 - ranges[0][0]] ^= 1  # block 4 wherever it is asked for
        return [bytes(data)]
    if ok:
        update.module(source=fetch)
        assert update.out_bytes() == NEW
    else:
        with pytest.raises(ValueError, match=r"block 4 \(bytes \[400, 500\)\).*range \[200, 1037\)"):
            update.module(source=fetch)
        assert update.out_bytes() == b"old"
    assert calls == [[(200, 1037)], [(400, 500)]]
    assert leftovers(tmp_path) == []


def test_a_source_file_with_other_bytes_fails_naming_the_block(tmp_path):
    update = Update(tmp_path, seeds=[NEW[:500]], old_out=b"old")
    damaged = update.write("damaged", NEW[:700] + b"?" + NEW[701:])
    done = update.command(source=damaged)
    assert done.returncode == 1
    assert done.stderr.decode() == ("pellorin: %s: block 7 (bytes [700, 800)) does not match the signature, as "
                                    "fetched in the range [500, 1037) and again alone\n" % damaged)
    assert update.out_bytes() == b"old" and leftovers(tmp_path) == []


@pytest.mark.parametrize("fields, rule", [
    (dict(block_size=100, last_block_size=37, block_num=11, file_size=1036), "FileSize must be"),
    (dict(block_size=100, last_block_size=100, block_num=11, file_size=1037), "FileSize must be"),
    (dict(block_size=0, last_block_size=0, block_num=1, file_size=0), "BlockSize must be greater than 0"),
    (dict(block_size=100, last_block_size=101, block_num=1, file_size=101), "LastBlockSize must be"),
    (dict(block_size=100, last_block_size=0, block_num=0, file_size=5), "BlockNum 0"),
])
def test_an_inconsistent_signature_is_refused_before_anything_is_fetched(fields, rule, files, tmp_path):
    blocks = fields["block_num"]
    signature = files.write(signature_from_fields(
        weak=[1] * blocks, strong=["0123456789abcdef" * 2] * blocks, **fields), "bad.sig")
    calls = []
    with pytest.raises(ValueError, match="inconsistent block signature .*" + rule):
        pellorin.patch(signature, [], str(tmp_path / "out"), source=serving(NEW, calls))
    assert calls == []
    source = files.write(NEW, "source")
    done = run("patch", signature, source, "--from", source, "-o", str(tmp_path / "out"))
    assert done.returncode == 1
    message = done.stderr.decode()
    assert message.startswith("pellorin: %s: inconsistent block signature: " % signature)
    assert rule in message and message.count("\n") == 1
    assert not os.path.exists(str(tmp_path / "out")) and leftovers(tmp_path) == []


@pytest.mark.parametrize("args, words", [
    (["SIG", "SEED", "-o", "OUT"], "needs --from SOURCE"),
    (["SIG", "SEED", "--from", "SRC"], "needs -o OUT"),
    (["SIG", "--from", "SRC", "-o", "OUT"], "at least one SEED"),
    (["SIG", "-", "--from", "SRC", "-o", "OUT"], "a SEED cannot be -"),
    (["SIG", "SEED", "--from", "SRC", "-o", "OUT", "--sha256", "abc"], "64 hex digits"),
    (["SIG", "SEED", "--from", "SRC", "-o", "OUT", "--max-ranges", "0"], "--max-ranges takes"),
    (["SIG", "SEED", "--from", "SRC", "-o", "OUT", "--bogus"], "unknown option --bogus"),
])
def test_the_command_line_is_checked(args, words, tmp_path):
    done = run("patch", *args, cwd=str(tmp_path))
    assert done.returncode == 2
    assert words in done.stderr.decode().splitlines()[0]
    assert os.listdir(str(tmp_path)) == []


def test_http_sources_are_said_to_be_missing_where_they_are_not_built(tmp_path):
    update = Update(tmp_path, seeds=[NEW[:500]])
    done = update.command(source="http://127.0.0.1:9/new")
    if b"not built" not in done.stderr:
        pytest.skip("this pellorin has http(s) sources: the HTTP tests cover them")
    assert done.returncode == 1
    assert done.stderr.decode() == "pellorin: http://127.0.0.1:9/new: http(s) sources are not built into this pellorin\n"
    assert not os.path.exists(update.out)


def test_argument_errors(tmp_path):
    update = Update(tmp_path)
    for call, error, words in [
        (lambda: pellorin.patch(update.signature, update.source, update.out, source=update.source), TypeError,
         "list of paths, not one path"),
        (lambda: pellorin.patch(update.signature, [7], update.out, source=update.source), TypeError,
         "'seed_paths' item must be str, not int"),
        (lambda: pellorin.patch(update.signature, [], update.out), TypeError, "'source'"),
        (lambda: pellorin.patch(update.signature, [], update.out, source=3), TypeError,
         "a path, a URL or a callable, not int"),
        (lambda: pellorin.patch(update.signature, [], update.out, source=update.source, threads=-1), ValueError,
         "threads"),
        (lambda: pellorin.patch(update.signature, [], str(tmp_path), source=update.source), OSError,
         "not a regular file"),
        (lambda: pellorin.patch(update.signature, [], update.out, source=str(tmp_path / "absent")),
         FileNotFoundError, "absent"),
        (lambda: pellorin.patch(update.signature, [str(tmp_path / "absent")], update.out, source=update.source),
         FileNotFoundError, "absent"),
    ]:
        with pytest.raises(error, match=words):
            call()
    assert not os.path.exists(update.out) and leftovers(tmp_path) == []


SLOW_CALLABLE = r"""
import _thread, signal, sys, threading, time
import pellorin

# A SIGINT ignored by the parent stays ignored here, and interrupt_main()
# then does nothing: the handler that raises KeyboardInterrupt is put back.
signal.signal(signal.SIGINT, signal.default_int_handler)

signature, seed, out, data = sys.argv[1:5]
with open(data, "rb") as f:
    data = f.read()
asked = threading.Event()

def fetch(ranges):
    asked.set()
    for start, end in ranges:
        for at in range(start, end, 10):
            time.sleep(0.01)  # a slow link: 10 bytes every 10 ms
            yield data[at:min(at + 10, end)]

def interrupt():
    asked.wait()
    time.sleep(0.2)
    _thread.interrupt_main()  # what Ctrl-C does, on every platform

threading.Thread(target=interrupt, daemon=True).start()
try:
    pellorin.patch(signature, [seed], out, source=fetch)
    print("returned")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""


def test_ctrl_c_during_a_slow_callable_fetch_leaves_out_untouched(tmp_path):
    update = Update(tmp_path, seeds=[NEW[:100]], old_out=b"old")
    done = subprocess.run([sys.executable, "-c", SLOW_CALLABLE, update.signature, update.seeds[0], update.out,
                           update.source], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert done.stdout.decode().split() == ["KeyboardInterrupt"], done.stderr
    assert update.out_bytes() == b"old" and leftovers(tmp_path) == []


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="a FIFO as the slow source and SIGTERM: POSIX only")
@pytest.mark.parametrize("signal_name", ["SIGTERM", "SIGINT"])
def test_a_signal_during_a_slow_local_fetch_leaves_out_untouched(signal_name, tmp_path):
    update = Update(tmp_path, seeds=[NEW[:100]], old_out=b"old")
    slow = str(tmp_path / "slow")
    os.mkfifo(slow)
    # Part of what is asked: the command waits for more.
    signalled_midway(["patch", update.signature, update.seeds[0], "--from", slow, "-o", update.out, "-f"], slow,
                     NEW[:300], getattr(signal, signal_name), tmp_path)
    assert update.out_bytes() == b"old"


def test_signature_is_introspectable():
    assert str(inspect.signature(pellorin.patch)) == \
        "(signature_path, seed_paths, output_path, *, source, sha256=None, threads=1)"


def test_a_seed_given_as_signature_is_refused_and_out_kept(tmp_path):
    update = Update(tmp_path, seeds=[NEW[:500]], old_out=b"old")
    done = run("patch", update.seeds[0], update.seeds[0], "--from", update.source, "-o", update.out, "-f")
    assert (done.returncode, done.stderr.decode()) == (1, "pellorin: %s: not a block signature\n" % update.seeds[0])
    with pytest.raises(ValueError, match="not a block signature"):
        pellorin.patch(update.seeds[0], update.seeds, update.out, source=update.source)
    assert update.out_bytes() == b"old" and leftovers(tmp_path) == []


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="a FIFO as a seed: POSIX only")
def test_a_seed_that_cannot_be_read_again_is_refused(tmp_path):
    update = Update(tmp_path, old_out=b"old")
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    feeder = threading.Thread(target=lambda: open(fifo, "wb").write(NEW))
    feeder.start()
    done = run("patch", update.signature, fifo, "--from", update.source, "-o", update.out, "-f")
    feeder.join(30)
    assert (done.returncode, done.stderr.decode()) == (
        1, "pellorin: %s: not a regular file: a seed is read again at its blocks' offsets\n" % fifo)
    assert update.out_bytes() == b"old" and leftovers(tmp_path) == []


@pytest.mark.parametrize("via", ["command", "module"])
def test_a_source_shorter_than_described_fails(via, tmp_path):
    update = Update(tmp_path, seeds=[NEW[:500]], old_out=b"old")
    short = update.write("short", NEW[:900])
    if via == "command":
        done = update.command(source=short)
        assert (done.returncode, done.stderr.decode()) == (
            1, "pellorin: %s: the file ends at byte 900, before the range it should hold\n" % short)
    else:
        with pytest.raises(OSError, match="ends at byte 900"):
            update.module(source=short)
    assert update.out_bytes() == b"old" and leftovers(tmp_path) == []


def test_the_signature_may_come_on_standard_input(tmp_path):
    update = Update(tmp_path, seeds=[NEW[:500]])
    with open(update.signature, "rb") as f:
        text = f.read()
    done = run("patch", "-", *update.seeds, "--from", update.source, "-o", update.out, stdin=text)
    assert done.returncode == 0, done.stderr
    assert update.out_bytes() == NEW


@pytest.mark.parametrize("out_is", ["the signature", "the source", "the signature by a link"])
def test_out_is_never_the_signature_or_the_source(out_is, tmp_path):
    if out_is == "the signature by a link" and os.name == "nt":
        pytest.skip("a link made under Wine is not one Windows would make: not checked on Windows")
    update = Update(tmp_path, seeds=[NEW[:500]])
    if out_is == "the signature by a link":
        os.symlink("new.sig", str(tmp_path / "sig-link"))
    out, role = {"the signature": (update.signature, "SIGNATURE"), "the source": (update.source, "SOURCE"),
                 "the signature by a link": (str(tmp_path / "sig-link"), "SIGNATURE")}[out_is]
    with open(update.signature, "rb") as f:
        signature_text = f.read()
    for force in ([], ["-f"]):
        done = run("patch", update.signature, *update.seeds, "--from", update.source, "-o", out, *force)
        assert (done.returncode, done.stderr.decode()) == (
            1, "pellorin: %s: is %s, an input: -o never replaces an input\n" % (out, role))
    with open(update.signature, "rb") as f:
        assert f.read() == signature_text
    with open(update.source, "rb") as f:
        assert f.read() == NEW
    assert leftovers(tmp_path) == []


def test_an_existing_out_that_is_no_seed_needs_force(tmp_path):
    update = Update(tmp_path, seeds=[NEW[:500]])
    update.write("out", b"old")
    done = update.command()
    assert (done.returncode, done.stderr.decode()) == (
        1, "pellorin: %s: exists; -f (--force) replaces it\n" % update.out)
    assert update.out_bytes() == b"old" and leftovers(tmp_path) == []
    done = update.command("--force")
    assert done.returncode == 0, done.stderr
    assert update.out_bytes() == NEW
    # A seed is the update in place the command is for: no -f needed.
    seed = update.write("seed0", NEW[:300] + b"changed" + NEW[307:])
    done = run("patch", update.signature, seed, "--from", update.source, "-o", seed)
    assert done.returncode == 0, done.stderr
    with open(seed, "rb") as f:
        assert f.read() == NEW
