"""A signature cut short, as by an interrupted download, is refused by
wsync, match and patch alike, or read as the whole signature: never as
fewer blocks, never as "nothing to fetch"."""
import gzip
import os

import pytest

import model
import pellorin
from test_cli import run

DESCRIBED = bytes(range(7, 250)) * 2          # 486 bytes: 4 blocks of 128 and a last one of 102
TARGET = b"xx" + DESCRIBED[128:] + DESCRIBED[:128]
BLOCK = 128


def forms(text):
    """The signature as it may travel: its text, CR LF line ends, gzip."""
    return {"text": text, "CR LF": text.replace(b"\n", b"\r\n"), "gzip": gzip.compress(text)}


@pytest.mark.parametrize("form", ["text", "CR LF", "gzip"])
def test_every_cut_is_refused_or_reads_whole(form, files):
    whole_text = forms(model.signature_text(DESCRIBED, BLOCK))[form]
    target = files.write(TARGET)
    expected = pellorin.wsync(files.write(whole_text), target, order="any")
    assert len(expected[1]) == 4  # the last block stands nowhere in the target
    expected_match = run("match", files.write(whole_text), target, "--missing").stdout
    read_whole = set()
    for size in range(len(whole_text)):
        path = files.write(whole_text[:size])
        try:
            got = pellorin.wsync(path, target, order="any")
        except ValueError as error:
            assert "malformed block signature" in str(error), (size, error)
            done = run("match", path, target, "--missing")
            assert done.returncode == 1 and done.stdout == b"", size
            assert done.stderr.decode().count("\n") == 1 and "malformed block signature" in done.stderr.decode()
            continue
        if size == 0:  # the empty file: the signature of nothing, which match refuses to take
            assert got[1] == () and got[2] == (0, 0, 0)
            assert b"not a block signature" in run("match", path, target).stderr
            continue
        assert got == expected, "the first %d bytes read as %r" % (size, got)
        assert run("match", path, target, "--missing").stdout == expected_match
        read_whole.add(size)
    # Only what lacks no more than the last line end reads whole.
    assert read_whole == set(range(len(whole_text) - {"text": 1, "CR LF": 2, "gzip": 0}[form], len(whole_text)))


def test_patch_refuses_a_cut_signature_and_writes_nothing(files, tmp_path):
    text = model.signature_text(DESCRIBED, BLOCK)
    seed, source = files.write(TARGET), files.write(DESCRIBED)
    out = str(tmp_path / "out")
    for size in (12, len(text) // 3, len(text) - 20):
        cut = files.write(text[:size])
        done = run("patch", cut, seed, "--from", source, "-o", out)
        assert done.returncode == 1 and done.stderr.decode().count("\n") == 1, done.stderr
        assert "malformed block signature" in done.stderr.decode()
        with pytest.raises(ValueError, match="malformed block signature"):
            pellorin.patch(cut, [seed], out, source=source)
        assert not os.path.exists(out)


@pytest.mark.parametrize("text, message", [
    (b"# BlockSize\n4\n# FileSize\n10\n", "line 5: a header line but no BlockNum value"),
    (b"# BlockNum\n1\n# WeakHash\n1\n# Stronghash\n" + b"0" * 32 + b"\n",
     "line 7: fewer StrongHash values than BlockNum (line 5 is the unknown header '# Stronghash')"),
    (b"# Blocknum\n1\n# WeakHash\n1\n",
     "line 4: a WeakHash value before the BlockNum value (line 1 is the unknown header '# Blocknum')"),
])
def test_the_rule_and_a_misspelt_header_are_named(text, message, files):
    path = files.write(text)
    with pytest.raises(ValueError) as raised:
        pellorin.wsync(path, files.write(b"target"))
    assert str(raised.value) == "malformed block signature %r, %s" % (path, message)
    done = run("match", path, files.write(b"target"))
    assert (done.returncode, done.stderr.decode()) == (1, "pellorin: %s: malformed block signature, %s\n" % (path, message))
