"""The shell conventions of the command: -, --, the progress line, an early limit."""
import json
import os
import select
import subprocess
import sys
import time

import pytest

import model
import pellorin
from test_cli import command_path, run


@pytest.mark.parametrize("block_size", [1, 7, 4096])
def test_standard_input_and_output_carry_the_bytes_files_do(block_size, files, tmp_path):
    data = os.urandom(20000)
    path = files.write(data)
    size = str(block_size)
    out = tmp_path / "out.sig"
    with open(path, "rb") as regular:  # standard input a regular file, whose size is known
        from_regular = subprocess.run([command_path(), "signature", "-", "--block-size", size, "-o", "-"],
                                      stdin=regular, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      cwd=str(tmp_path), timeout=60)
    outputs = [
        run("signature", path, "--block-size", size).stdout,
        run("signature", "-", "--block-size", size, stdin=data, cwd=str(tmp_path)).stdout,  # a pipe
        from_regular.stdout,
    ]
    assert run("signature", "-", "--block-size", size, "-o", str(out), stdin=data).returncode == 0
    outputs.append(out.read_bytes())
    assert outputs == [model.signature_text(data, block_size)] * 4
    assert not os.path.exists(str(tmp_path / "-"))  # - is never a file name


@pytest.mark.parametrize("standard", ["target", "signature"])
def test_match_reads_either_file_from_standard_input(standard, files, sample_signature):
    target = b"XXabcdefghZZij"
    target_path = files.write(target)
    with open(sample_signature, "rb") as f:
        signature_text = f.read()
    args = ["match", sample_signature, "-"] if standard == "target" else ["match", "-", target_path]
    done = run(*args, "--json", stdin=target if standard == "target" else signature_text)
    assert done.returncode == 0, done.stderr
    ratio, matches, (file_size, block_size, last) = pellorin.wsync(sample_signature, target_path, order="any")
    assert json.loads(done.stdout.decode()) == {
        "ratio": ratio, "matches": [list(m) for m in matches], "file_size": file_size,
        "block_size": block_size, "last_block_size": last}


def test_standard_input_not_a_signature_is_named_so(files):
    done = run("match", "-", files.write(b"data"), stdin=b"just some text\n")
    assert done.returncode == 1
    assert done.stderr.decode() == "pellorin: standard input: not a block signature\n"


@pytest.mark.parametrize("args, status, out", [
    # after --, words that look like options are file names
    (["signature", "--block-size", "4", "--", "-data"], 0, model.signature_text(b"abcdefghij", 4)),
    (["match", "--json", "--", "-sig", "-data"], 0, b'{"ratio": 1.0, "matches": [[0, 0], [1, 4], [2, 8]], '
                                                     b'"file_size": 10, "block_size": 4, "last_block_size": 2}\n'),
    (["signature", "--", "--block-size"], 1, b""),
    (["signature", "-data"], 2, b""),
])
def test_double_dash_ends_the_options(args, status, out, tmp_path):
    (tmp_path / "-data").write_bytes(b"abcdefghij")
    (tmp_path / "-sig").write_bytes(model.signature_text(b"abcdefghij", 4))
    done = run(*args, cwd=str(tmp_path))
    assert (done.returncode, done.stdout) == (status, out), done.stderr
    if status == 1:
        assert done.stderr.decode() == "pellorin: --block-size: No such file or directory\n"
    if status == 2:
        assert b"unknown option -data" in done.stderr


def progress_cases():
    for command in ("signature", "match"):
        for options, shown in (([], False), (["--progress"], True), (["-q"], False), (["--quiet"], False),
                               (["--progress", "-q"], False), (["-q", "--progress"], True)):
            yield command, options, shown


@pytest.fixture(scope="module")
def nine_mib(tmp_path_factory):
    """9 MiB, read in several pieces by either command, so several reports; and its signature."""
    folder = tmp_path_factory.mktemp("nine_mib")
    path = str(folder / "data")
    with open(path, "wb") as f:
        f.write(os.urandom(9 * 2 ** 20))
    signature = run("signature", path, "-q").stdout
    signature_path = str(folder / "data.sig")
    with open(signature_path, "wb") as f:
        f.write(signature)
    return path, signature_path, signature


@pytest.mark.parametrize("command, options, shown", list(progress_cases()))
def test_progress_line_off_a_terminal_only_when_forced(command, options, shown, nine_mib):
    path, signature_path, signature = nine_mib
    args = ["signature", path] if command == "signature" else ["match", signature_path, path]
    done = run(*(args + options))
    assert done.returncode == 0, done.stderr
    if command == "signature":
        assert done.stdout == signature  # nothing of the line on standard output
    else:
        assert done.stdout.startswith(b"found 2304 of 2304 blocks")
    if not shown:
        assert done.stderr == b""
        return
    err = done.stderr.decode()
    assert err.startswith("\rpellorin: ") and " of 9.0 MiB (" in err and "/s" in err
    # taken off again at the end: the last thing written returns to the line's start
    assert err.endswith("\r") and err.split("\r")[-2].strip() == ""


@pytest.mark.skipif(sys.platform != "linux", reason="a pseudo-terminal as standard error")
@pytest.mark.parametrize("slow", [False, True])
def test_progress_line_on_a_terminal_only_for_a_run_past_a_second(slow, files):
    import pty
    master, slave = pty.openpty()
    child = subprocess.Popen([command_path(), "signature", "-"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    screen = b""
    try:
        # a slow run: input that trickles in over about two seconds
        pieces = 20 if slow else 1
        for _ in range(pieces):
            child.stdin.write(os.urandom(2 ** 20))
            child.stdin.flush()
            if slow:
                time.sleep(0.1)
        child.stdin.close()
        out = child.stdout.read()
        assert child.wait(timeout=60) == 0
        while select.select([master], [], [], 0.5)[0]:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO once the child has gone
                break
            if not chunk:
                break
            screen += chunk
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
        os.close(master)
    assert out.startswith(b"# BlockSize\n4096\n")
    if slow:
        assert b"\rpellorin: " in screen and b"/s" in screen
        assert screen.endswith(b"\r\x1b[K")  # erased, not left on the screen
    else:
        assert screen == b""


@pytest.mark.parametrize("size, block_size, refused", [
    (3 * 2 ** 30, 1, True),
    (2 ** 31, 1, True),            # one block past the limit
    (2 ** 31 - 1, 1, False),       # exactly at it
    (2 ** 32 - 1, 2, True),        # a short last block counts: 2 ** 31 blocks
    (2 ** 32 - 2, 2, False),
])
def test_too_many_blocks_refused_before_anything_is_read(size, block_size, refused, tmp_path):
    sparse = tmp_path / "sparse"
    with open(str(sparse), "wb") as f:
        f.truncate(size)
    # A folder as the output: a file within the limit gets past the check
    # and fails at once on the output, before it reads a byte either way.
    folder = tmp_path / "folder"
    folder.mkdir()
    done = run("signature", str(sparse), "--block-size", str(block_size), "-o", str(folder), timeout=20)
    assert done.returncode == 1
    problem = "more than 2147483647 blocks; choose a larger --block-size" if refused else "Is a directory"
    name = sparse if refused else folder
    assert done.stderr.decode() == "pellorin: %s: %s\n" % (name, problem)
    assert sorted(os.listdir(str(tmp_path))) == ["folder", "sparse"] and os.listdir(str(folder)) == []
