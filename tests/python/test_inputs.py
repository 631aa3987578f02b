"""How the module takes its inputs: a signature saved with a byte order mark,
a signature that arrives through a FIFO, and files whose stated size is not
their length."""
import os
import shutil
import subprocess
import sys

import pytest

import pellorin
import model

DESCRIBED = bytes(range(256)) * 8 + b"tail"
MARK = b"\xef\xbb\xbf"


@pytest.fixture
def described(files):
    """A target that holds every block of DESCRIBED, and its signature text."""
    return files.write(b"xy" + DESCRIBED), model.signature_text(DESCRIBED, 64)


@pytest.mark.parametrize("newline", ["\n", "\r\n"])
def test_a_leading_byte_order_mark_is_skipped(files, described, newline):
    target, _ = described
    text = model.signature_text(DESCRIBED, 64, newline)
    plain = pellorin.wsync(files.write(text), target)
    assert len(plain[1]) == 33 and plain[2] == (len(DESCRIBED), 64, 4)
    assert pellorin.wsync(files.write(MARK + text), target) == plain


def test_a_byte_order_mark_elsewhere_is_text(files, described):
    target, text = described
    # Twice at the start, the second mark spoils the BlockSize header.  Before
    # a later header, it makes that line a value of the section before: the
    # BlockSize section then takes 0 and then the LastBlockSize value, 4.
    assert pellorin.wsync(files.write(MARK + MARK + text), target)[2] == (len(DESCRIBED), 0, 4)
    spoiled = text.replace(b"# LastBlockSize\n", MARK + b"# LastBlockSize\n", 1)
    assert pellorin.wsync(files.write(spoiled), target)[2] == (len(DESCRIBED), 4, 0)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
def test_a_signature_through_a_fifo_is_read_to_its_end(files, described, tmp_path):
    target, text = described
    expected = pellorin.wsync(files.write(text), target)
    fifo = str(tmp_path / "signature.fifo")
    os.mkfifo(fifo)
    # The writer is another process: the call may hold the interpreter lock
    # while it waits for the FIFO to open.  It writes in small pieces, so the
    # reader sees many short reads before the end.
    writer = subprocess.Popen([sys.executable, "-c", (
        "import sys, time\n"
        "data = sys.stdin.buffer.read()\n"
        "with open(sys.argv[1], 'wb', buffering=0) as f:\n"
        "    for i in range(0, len(data), 1000):\n"
        "        f.write(data[i:i + 1000]); time.sleep(0.001)\n"), fifo], stdin=subprocess.PIPE)
    try:
        writer.stdin.write(text)
        writer.stdin.close()
        assert pellorin.wsync(fifo, target) == expected
    finally:
        try:
            writer.wait(timeout=30)
        finally:
            if writer.poll() is None:
                writer.kill()


@pytest.mark.skipif(not os.path.exists("/proc/version"), reason="needs procfs")
def test_a_procfs_target_is_read_to_its_end(files):
    # /proc/version states a size of 0 whatever it holds.
    assert os.stat("/proc/version").st_size == 0
    copy = files.write(b"")
    shutil.copyfile("/proc/version", copy)
    with open(copy, "rb") as f:
        content = f.read()
    signature = files.write(model.signature_text(content, 8))
    expected = pellorin.wsync(signature, copy)
    assert len(expected[1]) == (len(content) + 7) // 8  # every block, the short last one too
    assert pellorin.wsync(signature, "/proc/version") == expected
