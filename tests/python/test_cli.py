"""The pellorin command: signatures written, files matched, errors reported."""
import json
import math
import os
import shutil
import subprocess
import sys
import sysconfig
import time

import pytest

import pellorin
import model


def command_path():
    found = shutil.which("pellorin", path=sysconfig.get_path("scripts")) or shutil.which("pellorin")
    if found is None:
        pytest.fail("the pellorin command is not installed (pip install . installs it)")
    return found


# Wine's CreateProcess now and then fails with ERROR_INTERNAL_ERROR (1359)
# on a loaded machine, before the command runs at all; Windows itself does
# not.  Such a start is tried again, a few times; no other error is.
WINE_START_FAILURE = 1359


def run(*args, stdin=None, cwd=None, timeout=120):
    """Runs the command; `stdin` bytes are its standard input.  Bytes out."""
    # input= and stdin= together are refused (3.6 refuses even stdin=None).
    feed = {"input": stdin} if stdin is not None else {"stdin": subprocess.DEVNULL}
    for attempt in range(4):
        try:
            return subprocess.run([command_path()] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  cwd=cwd, timeout=timeout, **feed)
        except OSError as error:
            if getattr(error, "winerror", None) != WINE_START_FAILURE or attempt == 3:
                raise
            time.sleep(0.2 * (attempt + 1))


def signature_of(files, data, *options):
    done = run("signature", files.write(data), *options)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("data, options, expected", [
    (b"abcdefgh", ["--block-size", "4"],
     "# BlockSize\n4\n# LastBlockSize\n4\n# BlockNum\n2\n# FileSize\n8\n# WeakHash\n64487819\n67109275\n"
     "# StrongHash\n41decd8f579255c5200f86a4bb3ba740\n658792bee710d3e3d6612ffe1f4e11e9\n"),
    (b"abcdefghij", ["--block-size=4"],
     "# BlockSize\n4\n# LastBlockSize\n2\n# BlockNum\n3\n# FileSize\n10\n# WeakHash\n64487819\n67109275\n"
     "20840660\n# StrongHash\n41decd8f579255c5200f86a4bb3ba740\n658792bee710d3e3d6612ffe1f4e11e9\n"
     "ef6641098a0d2bda12b9e29ec4c896c4\n"),
    (b"", [],
     "# BlockSize\n4096\n# LastBlockSize\n0\n# BlockNum\n0\n# FileSize\n0\n# WeakHash\n# StrongHash\n"),
])
def test_signature_output_byte_for_byte(data, options, expected, files):
    assert signature_of(files, data, *options) == expected.encode()
    # the constants above are what the independent model writes too
    block_size = int(options[-1].split("=")[-1]) if options else 4096
    assert model.signature_text(data, block_size) == expected.encode()


@pytest.mark.parametrize("size, block_size", [(1, 1), (5000, 7), (300000, 4096), (65535 * 2 + 1, 65535),
                                              (2 ** 20, 4096)])
def test_signature_round_trip_through_wsync(size, block_size, files):
    data = os.urandom(size)
    path = files.write(data)
    signature = files.write(signature_of(files, data, "--block-size", str(block_size)))
    ratio, matches, sizes = pellorin.wsync(signature, path)
    blocks = (size + block_size - 1) // block_size
    assert ratio == 1.0
    assert matches == tuple((k, k * block_size) for k in range(blocks))
    assert sizes == (size, block_size, size - (blocks - 1) * block_size)


def test_output_file_is_written_whole(files, tmp_path):
    data = os.urandom(10000)
    out = tmp_path / "out.sig"
    out.write_bytes(b"old")
    done = run("signature", files.write(data), "-o", str(out), "--block-size", "100", "-f")
    assert done.returncode == 0 and done.stdout == b""
    assert out.read_bytes() == model.signature_text(data, 100)
    # a failure leaves the old file and no temporary beside it
    before = sorted(os.listdir(tmp_path))
    done = run("signature", str(tmp_path / "missing"), "-o", str(out), "-f")
    assert done.returncode == 1
    assert out.read_bytes() == model.signature_text(data, 100)
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("target", [b"abcdefghij", b"XXabcdZZij", b"", b"nothing"])
def test_match_json_equals_wsync(target, files, sample_signature):
    path = files.write(target)
    # The command finds blocks in any order unless told --increasing, the
    # module's default order.
    for options, order in (([], "any"), (["--any-order"], "any"), (["--increasing"], "increasing"),
                           (["--increasing", "--any-order"], "any"), (["--any-order", "--increasing"], "increasing")):
        done = run("match", sample_signature, path, "--json", *options)
        assert done.returncode == 0, done.stderr
        printed = json.loads(done.stdout)
        ratio, matches, (file_size, block_size, last) = pellorin.wsync(sample_signature, path, order=order)
        assert printed == {"ratio": ratio, "matches": [list(m) for m in matches], "file_size": file_size,
                           "block_size": block_size, "last_block_size": last}, options


@pytest.mark.parametrize("described, target, options, text", [
    (b"abcdefghij", b"abcdefghij", [],
     '{"ratio": 1.0, "matches": [[0, 0], [1, 4], [2, 8]], "file_size": 10, "block_size": 4, "last_block_size": 2}'),
    (b"abcdefghij", b"XXabcdZZij", ["--missing", "--increasing"],
     '{"ratio": 0.4000000059604645, "matches": [[0, 2]], "file_size": 10, "block_size": 4, "last_block_size": 2, '
     '"missing": [[4, 10]]}'),
    (b"abcdefghij", b"XXabcdZZij", ["--missing", "--any-order"],
     '{"ratio": 0.6000000238418579, "matches": [[0, 2], [2, 8]], "file_size": 10, "block_size": 4, '
     '"last_block_size": 2, "missing": [[4, 8]]}'),
    (b"abcdefghij", b"XXabcdZZij", ["--missing"],
     '{"ratio": 0.6000000238418579, "matches": [[0, 2], [2, 8]], "file_size": 10, "block_size": 4, '
     '"last_block_size": 2, "missing": [[4, 8]]}'),
    (b"abcdefghij", b"", ["--missing"],
     '{"ratio": 0.0, "matches": [], "file_size": 10, "block_size": 4, "last_block_size": 2, "missing": [[0, 10]]}'),
    (b"", b"", ["--missing"],
     '{"ratio": null, "matches": [], "file_size": 0, "block_size": 4096, "last_block_size": 0, "missing": []}'),
])
def test_match_json_text_byte_for_byte(described, target, options, text, files):
    # What scripts that match on the text rather than parse it rely on: the
    # key order, ", " and ": ", a real number always with a point, one line.
    block_size = "4" if described else "4096"
    signature = files.write(signature_of(files, described, "--block-size", block_size))
    done = run("match", signature, files.write(target), "--json", *options)
    assert done.returncode == 0, done.stderr
    assert done.stdout == text.encode() + b"\n"


def test_match_json_ratio_nan_is_null(files):
    # the signature of an empty file: FileSize 0, so the share is 0 / 0
    empty = files.write(b"")
    signature = files.write(model.signature_text(b"", 4096))
    done = run("match", signature, empty, "--json")
    assert json.loads(done.stdout)["ratio"] is None
    assert math.isnan(pellorin.wsync(signature, empty)[0])


def test_match_summary(files, sample_signature):
    done = run("match", sample_signature, files.write(b"XXabcdefghZZ"))
    assert done.returncode == 0
    assert done.stdout.decode().splitlines() == [
        "found 2 of 3 blocks, covering 80.0% of the described file (10 bytes)",
        "     block         offset",
        "         0              2",
        "         1              6",
    ]


@pytest.mark.parametrize("args, status, message", [
    ([], 2, "a command is needed"),
    (["frobnicate"], 2, "unknown command 'frobnicate'"),
    (["signature"], 2, "signature needs a FILE"),
    (["signature", "x", "--block-size", "0"], 2, "from 1 to 65535, not '0'"),
    (["signature", "x", "--block-size", "65536"], 2, "from 1 to 65535, not '65536'"),
    (["signature", "x", "--block-size", "4k"], 2, "not '4k'"),
    (["signature", "x", "--block-size"], 2, "--block-size needs a value"),
    (["signature", "x", "--bogus"], 2, "unknown option --bogus"),
    (["match", "one"], 2, "match needs a SIGNATURE and a TARGET"),
    (["match", "a", "b", "--threads", "-1"], 2, "--threads takes a whole number from 0 (every core) to 1024, not '-1'"),
    (["match", "a", "b", "--threads=1025"], 2, "not '1025'"),
    (["match", "a", "b", "--threads", "two"], 2, "not 'two'"),
    (["match", "a", "b", "--threads"], 2, "--threads needs a value"),
    (["signature", "a", "--any-order"], 2, "unknown option --any-order"),
    (["signature", "{missing}"], 1, "{missing}: No such file or directory"),
    pytest.param(["signature", "{dir}"], 1, "{dir}: Is a directory",
                 marks=pytest.mark.skipif(sys.platform == "win32", reason="Windows refuses to open a directory with EACCES, as Python's open() does there")),
    (["match", "{missing}", "{dir}"], 1, "{missing}: No such file or directory"),
    (["match", "{malformed}", "{dir}"], 1, "{malformed}: malformed block signature, line 3: a second BlockNum"),
    pytest.param(["match", "{sample}", "{dir}"], 1, "{dir}: Is a directory",
                 marks=pytest.mark.skipif(sys.platform == "win32", reason="Windows refuses to open a directory with EACCES, as Python's open() does there")),
    # none of the six header lines: the target given twice, or an empty file
    (["match", "{plain}", "{plain}"], 1, "{plain}: not a block signature"),
    (["match", "{empty}", "{sample}"], 1, "{empty}: not a block signature"),
    (["match", "-", "-"], 2, "only one of SIGNATURE and TARGET can be -"),
    (["match", "{sample}", "{plain}", "extra"], 2, "one argument too many: extra"),
    (["match", "a", "b", "c", "d"], 2, "2 arguments too many: c d"),
    (["signature", "{sample}", "{plain}"], 2, "one argument too many: {plain}"),
    (["signature", "a", "--increasing"], 2, "unknown option --increasing"),
    (["match", "a", "b", "-f"], 2, "unknown option -f"),
    # a cut signature: a header line but no BlockNum value
    (["match", "{cut}", "{plain}"], 1, "{cut}: malformed block signature, line 3: a header line but no BlockNum value"),
    (["signature", "{sample}", "-o", "{missing}/out.sig"], 1, "{missing}/out.sig: No such file or directory"),
    # refused before FILE is opened: a missing one is not even reported
    (["signature", "{sample}", "-o", ""], 2, "-o needs a file name (- for standard output)"),
    (["signature", "{missing}", "-o", ""], 2, "-o needs a file name (- for standard output)"),
])
def test_errors_and_usage(args, status, message, files, tmp_path, sample_signature):
    names = {"missing": str(tmp_path / "missing"), "dir": str(tmp_path),
             "malformed": files.write(b"# BlockNum\n1\n2\n"), "sample": sample_signature,
             "plain": files.write(b"abcdefghij"), "empty": files.write(b""),
             "cut": files.write(b"# BlockSize\n4\n# Blo")}
    done = run(*[a.format(**names) for a in args])
    assert done.returncode == status
    err = done.stderr.decode()
    assert message.format(**names) in err
    assert "Traceback" not in err
    if status == 2:
        assert "usage: pellorin" in err
    else:
        assert err.count("\n") == 1, err


def test_usage_lines_name_every_option():
    # The usage lines of --help and of every usage error: each option a
    # command takes is on them.
    every = {"signature": ["--block-size N", "--gzip", "-o OUT", "-f"],
             "match": ["--increasing", "--any-order", "--missing", "--json", "--threads N"],
             "patch": ["--from SOURCE", "-o OUT", "-f", "--sha256 HEX", "--max-ranges R", "--threads N", "--json"]}
    common = ["--progress", "-q, --quiet", "--help", "--version"]
    general = run("--help").stdout.decode()
    usage = general[:general.index("\n\n")]
    error = run("match").stderr.decode()
    assert usage in error
    for options in every.values():
        for option in options + common:
            assert option in usage, option
    for command, options in every.items():
        text = run(command, "--help").stdout.decode()
        command_usage = text[:text.index("\n\n")]
        for option in options:
            assert option in command_usage, (command, option)
        error = run(command, "--bogus").stderr.decode()
        for option in options:
            assert option in error, (command, option)


def test_help_and_version():
    for args in (["--help"], ["-h"], ["signature", "--help"], ["match", "-h"]):
        done = run(*args)
        assert done.returncode == 0 and done.stdout.startswith(b"usage: pellorin")
    for args in (["signature", "--help"], ["match", "--help"]):
        for option in (b"--progress", b"--quiet", b"--version", b"--"):
            assert option in run(*args).stdout
    versions = [run(*args) for args in (["--version"], ["-V"], ["signature", "-V"], ["match", "--version"])]
    assert versions[0].returncode == 0 and versions[0].stdout.decode().startswith("pellorin 0.")
    assert all(done.returncode == 0 and done.stdout == versions[0].stdout for done in versions)


def test_type_stubs_are_installed():
    stub = os.path.join(sysconfig.get_path("purelib"), "pellorin-stubs", "__init__.pyi")
    if not os.path.exists(stub):
        stub = os.path.join(sysconfig.get_path("platlib"), "pellorin-stubs", "__init__.pyi")
    with open(stub) as f:
        text = f.read()
    assert "def wsync(signature_path: StrPath, target_path: StrPath, /, *, threads: int = 1," in text


@pytest.mark.parametrize("block_size", [4096, 65535, 1000])
def test_large_target_read_in_stretches(block_size, files):
    # Larger than one read of the target, with matches across every seam.
    data = os.urandom(9 * 2 ** 20 + 123)
    signature = files.write(signature_of(files, data, "--block-size", str(block_size)))
    cut = 5 * 2 ** 20 + 7
    target = b"x" * 17 + data[:cut] + b"noise" + data[cut:]
    ratio, matches, _ = pellorin.wsync(signature, files.write(target))
    blocks = (len(data) + block_size - 1) // block_size
    broken = cut // block_size  # the block the noise lands in
    expected = [(k, 17 + k * block_size) for k in range(broken)]
    expected += [(k, 17 + 5 + k * block_size) for k in range(broken + 1, blocks)]
    assert matches == tuple(expected)


def test_type_checkers_know_wsync(tmp_path):
    mypy = pytest.importorskip("mypy.api", reason="mypy is installed by the test command")
    program = tmp_path / "uses_wsync.py"
    program.write_text(
        "import pellorin\n"
        "ratio, matches, (file_size, block_size, last) = pellorin.wsync('a.sig', 'b.bin')\n"
        "reveal_type(ratio)\n"
        "reveal_type(matches)\n"
        "pellorin.wsync('a.sig', 'b.bin', threads=0, order='any')\n"
        "pellorin.wsync(b'a.sig', 'b.bin')\n")
    out, _, status = mypy.run([str(program), "--no-incremental", "--cache-dir", str(tmp_path / "cache")])
    assert 'Revealed type is "float"' in out or 'Revealed type is "builtins.float"' in out
    assert "tuple[tuple[builtins.int, builtins.int], ...]" in out or "tuple[tuple[int, int], ...]" in out
    assert 'incompatible type "bytes"; expected "str | PathLike[str]"' in out or \
        'incompatible type "bytes"; expected "Union[str, PathLike[str]]"' in out
    assert status == 1 and out.count("error:") == 1, out


@pytest.mark.parametrize("target, text", [
    (b"abcdefghij", ""),
    (b"XXabcdefghZZ", "8 10\n"),      # the last block's window held ZZ
    (b"efghabcdij", ""),               # in any order, the command's default, every block is there
    (b"nothing", "0 10\n"),
    (b"", "0 10\n"),
])
def test_match_missing_prints_what_is_left_to_fetch(target, text, files, sample_signature):
    path = files.write(target)
    done = run("match", sample_signature, path, "--missing")
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode() == text
    printed = json.loads(run("match", "--missing", sample_signature, path, "--json").stdout)
    assert printed["missing"] == [[int(n) for n in line.split()] for line in text.splitlines()]


@pytest.mark.parametrize("order, scan_model", [([], model.wsync_any), (["--increasing"], model.wsync),
                                               (["--any-order"], model.wsync_any)])
def test_match_missing_agrees_with_the_model(order, scan_model, files):
    # Random cases, tampered signatures among them: sizes that do not add up
    # to FileSize, a BlockSize of 0, a missing last line.
    from test_differential import make_case
    checked = 0
    for seed in range(0, 400, 5):
        signature, target = make_case(seed)
        try:
            _, matches, _ = scan_model(signature, target)
        except model.Malformed:
            continue
        if model.read_signature(signature)[3] > 100000:
            continue  # the model goes byte by byte
        done = run("match", files.write(signature), files.write(target), "--missing", "--json", "--threads", "2",
                   *order)
        assert done.returncode in (0, 1), done.stderr
        if done.returncode == 1:  # not a block signature: a tampered text that lost every header
            assert b"not a block signature" in done.stderr, done.stderr
            continue
        assert json.loads(done.stdout)["missing"] == model.missing_ranges(signature, matches), "seed %d" % seed
        checked += 1
    assert checked > 40


@pytest.mark.parametrize("target, text", [
    (b"efghabcdij", ""),              # in any order every block is there
    (b"ijXXefgh", "0 4\n"),           # the last block's own window anywhere
])
def test_match_missing_in_any_order(target, text, files, sample_signature):
    done = run("match", "--any-order", "--missing", sample_signature, files.write(target))
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode() == text
