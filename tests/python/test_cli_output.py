"""pellorin signature -o: what the user named is written, nothing else is destroyed, no temporary stays."""
import errno
import os
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

import model
from test_cli import command_path, run

pytestmark = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="POSIX file kinds")

DATA = bytes(range(256)) * 40 + b"tail"  # 10244 bytes: 102 blocks of 100 and a short one


def expected():
    return model.signature_text(DATA, 100)


def write_signature(files, out, *more):
    return run("signature", files.write(DATA), "--block-size", "100", "-o", str(out), *more)


def leftovers(folder):
    return sorted(name for name in os.listdir(str(folder)) if name.startswith(".pellorin-"))


@pytest.mark.parametrize("layout", ["relative", "absolute", "chain", "dangling"])
def test_onto_a_symlink_the_file_it_names_is_written_and_the_link_stays(layout, files, tmp_path):
    real = tmp_path / "real.sig"
    if layout != "dangling":
        real.write_bytes(b"old")
    links = tmp_path / "links"
    links.mkdir()
    link = links / "out.sig"
    # a relative link is read from the link's own folder, not the caller's
    pointing = {"relative": "../real.sig", "absolute": str(real), "chain": "middle", "dangling": "../real.sig"}
    if layout == "chain":
        os.symlink("../real.sig", str(links / "middle"))
    os.symlink(pointing[layout], str(link))
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    done = subprocess.run([command_path(), "signature", files.write(DATA), "--block-size", "100", "-f",
                           "-o", os.path.relpath(str(link), str(elsewhere))],
                          cwd=str(elsewhere), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert done.returncode == 0, done.stderr
    assert os.path.islink(str(link)) and os.readlink(str(link)) == pointing[layout]
    assert real.read_bytes() == expected()
    assert leftovers(tmp_path) == [] and leftovers(links) == []


@pytest.mark.parametrize("mode", [0o640, 0o600, 0o444, 0o755])
def test_a_replaced_file_keeps_its_mode_and_owner(mode, files, tmp_path):
    out = tmp_path / "out.sig"
    out.write_bytes(b"old")
    os.chmod(str(out), mode)
    as_root = os.geteuid() == 0
    if as_root:
        os.chown(str(out), 1234, 5678)
    done = write_signature(files, out, "-f")
    assert done.returncode == 0, done.stderr
    assert out.read_bytes() == expected()
    after = os.stat(str(out))
    assert stat.S_IMODE(after.st_mode) == mode
    if as_root:
        assert (after.st_uid, after.st_gid) == (1234, 5678)


@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0o027, 0o640), (0o077, 0o600)])
def test_a_new_file_gets_the_mode_the_umask_gives(umask, mode, files, tmp_path):
    out = tmp_path / "new.sig"
    previous = os.umask(umask)  # inherited by the child
    try:
        done = write_signature(files, out)
    finally:
        os.umask(previous)
    assert done.returncode == 0, done.stderr
    assert stat.S_IMODE(os.stat(str(out)).st_mode) == mode


def test_onto_a_fifo_a_reader_gets_the_bytes(files, tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(str(fifo))
    got = []

    def read_all():
        with open(str(fifo), "rb") as f:
            got.append(f.read())

    reader = threading.Thread(target=read_all, daemon=True)
    reader.start()
    try:
        done = write_signature(files, fifo)
    finally:
        try:  # a reader still waiting for a writer is let go
            os.close(os.open(str(fifo), os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
        reader.join(60)
    assert done.returncode == 0, done.stderr
    assert got == [expected()]
    assert stat.S_ISFIFO(os.lstat(str(fifo)).st_mode)
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("minor, status, message", [
    (3, 0, b""),                                   # discards what it is given, as /dev/null
    (7, 1, b"No space left on device"),            # refuses every write, as /dev/full
])
def test_onto_a_character_device_it_is_written_never_replaced(minor, status, message, files, tmp_path):
    node = tmp_path / "device"
    try:
        os.mknod(str(node), stat.S_IFCHR | 0o666, os.makedev(1, minor))
        os.close(os.open(str(node), os.O_WRONLY))
    except (OSError, AttributeError) as error:
        pytest.skip("no private device node here: %s" % error)
    done = write_signature(files, node)
    assert done.returncode == status
    assert message in done.stderr
    after = os.lstat(str(node))
    assert stat.S_ISCHR(after.st_mode) and after.st_rdev == os.makedev(1, minor)
    assert leftovers(tmp_path) == []


def test_old_leftover_temporaries_do_not_stop_it(files, tmp_path):
    # What a hundred interrupted runs of an earlier build left: they once
    # made every later -o fail with "File exists".
    out = tmp_path / "out.sig"
    for n in range(100):
        (tmp_path / (".out.sig.tmp%d" % n)).write_bytes(b"")
    done = write_signature(files, out)
    assert done.returncode == 0, done.stderr
    assert out.read_bytes() == expected()


def test_a_directory_is_refused_and_left_alone(files, tmp_path):
    folder = tmp_path / "folder"
    folder.mkdir()
    (folder / "inside").write_bytes(b"kept")
    done = write_signature(files, folder)
    assert done.returncode == 1
    assert done.stderr.decode() == "pellorin: %s: Is a directory\n" % folder
    assert os.listdir(str(folder)) == ["inside"] and leftovers(tmp_path) == []


@pytest.mark.parametrize("source", ["standard input open for writing only", "/proc/self/mem"])
@pytest.mark.parametrize("old_file", [True, False])
def test_a_read_error_after_the_temporary_was_made_leaves_nothing_behind(source, old_file, tmp_path):
    # Both open and look like files, and the first read fails: EBADF for a
    # descriptor open only for writing, EIO for the unmapped page at offset
    # 0 of a process's memory.  The temporary file is made before that read.
    out = tmp_path / "out.sig"
    if old_file:
        out.write_bytes(b"old")
    if source == "/proc/self/mem":
        if not os.path.exists(source):
            pytest.skip("no /proc/self/mem here")
        args, stdin, shown, problem = [source], subprocess.DEVNULL, source, "Input/output error"
    else:
        args, stdin, shown, problem = ["-"], open(str(tmp_path / "write-only"), "wb"), "standard input", \
            "Bad file descriptor"
    try:
        done = subprocess.run([command_path(), "signature"] + args + ["-o", str(out), "-f"], stdin=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    finally:
        if stdin is not subprocess.DEVNULL:
            stdin.close()
    assert (done.returncode, done.stderr.decode()) == (1, "pellorin: %s: %s\n" % (shown, problem))
    assert leftovers(tmp_path) == []
    assert sorted(os.listdir(str(tmp_path))) == sorted((["out.sig"] if old_file else []) +
                                                       (["write-only"] if source.startswith("standard") else []))
    if old_file:
        assert out.read_bytes() == b"old"


def open_writer(fifo, child, deadline):
    """The FIFO's write end, once the child has opened it for reading."""
    while True:
        try:
            return os.open(str(fifo), os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO or time.monotonic() > deadline:
                raise
            assert child.poll() is None, "the command ended before it opened %s" % fifo
            time.sleep(0.01)


def signalled_midway(arguments, fifo, first_bytes, signal_number, folder):
    """Runs the command on `arguments`, one of which is `fifo`: writes
    `first_bytes` into the FIFO and keeps it open, so that the command waits
    for more; once a temporary file stands in `folder`, sends it
    `signal_number`.  It must die by that signal and leave no temporary."""
    # The command leaves alone a signal its parent ignores (as under nohup),
    # and this test may run under such a parent: the child starts with the
    # default disposition.
    child = subprocess.Popen([command_path()] + arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=lambda: signal.signal(signal_number, signal.SIG_DFL))
    writer = None
    try:
        deadline = time.monotonic() + 30
        writer = open_writer(fifo, child, deadline)
        os.write(writer, first_bytes)
        while not leftovers(folder):
            assert child.poll() is None and time.monotonic() < deadline, "no temporary file appeared"
            time.sleep(0.01)
        child.send_signal(signal_number)
        child.wait(timeout=30)
    finally:
        if writer is not None:
            os.close(writer)
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
        child.stderr.close()
    assert child.returncode == -signal_number
    assert leftovers(folder) == []


@pytest.mark.skipif(sys.platform == "win32", reason="FIFOs and POSIX signals: a POSIX-only way to stop the command midway")
@pytest.mark.parametrize("signal_name, old_file", [
    ("SIGINT", True), ("SIGTERM", False), ("SIGHUP", True), ("SIGTERM", True),
])
def test_an_interrupted_signature_leaves_nothing_behind(signal_name, old_file, tmp_path):
    slow = tmp_path / "slow"
    os.mkfifo(str(slow))
    out = tmp_path / "out.sig"
    if old_file:
        out.write_bytes(b"old")
    signalled_midway(["signature", str(slow), "--block-size", "1", "-o", str(out), "-f"], slow, b"x" * 4096,
                     getattr(signal, signal_name), tmp_path)
    assert sorted(os.listdir(str(tmp_path))) == (["out.sig", "slow"] if old_file else ["slow"])
    if old_file:
        assert out.read_bytes() == b"old"


@pytest.mark.parametrize("out, message", [
    ("missing/out.sig", "No such file or directory (making a temporary file in {tmp}/missing)"),
    ("plain/out.sig", "Not a directory (looking it up)"),
    ("loop", "Too many levels of symbolic links (looking it up)"),
])
def test_an_output_that_cannot_be_made_is_refused_with_the_cause(out, message, files, tmp_path):
    (tmp_path / "plain").write_bytes(b"a file, not a folder")
    os.symlink("loop", str(tmp_path / "loop"))
    before = sorted(os.listdir(str(tmp_path)))
    data = files.write(DATA, "data")
    done = run("signature", data, "-o", str(tmp_path / out))
    assert done.returncode == 1
    assert done.stderr.decode() == "pellorin: %s/%s: %s\n" % (tmp_path, out, message.format(tmp=tmp_path))
    assert sorted(os.listdir(str(tmp_path))) == sorted(before + ["data"])


@pytest.mark.skipif(sys.platform == "win32", reason="/dev/stdout and /proc are POSIX names")
# /dev/stdout itself is left out: a build that renamed over what it names
# would replace the machine's own link.  A link of the test's own leads to
# the same place, and so does /dev/fd, through which nothing can be renamed.
@pytest.mark.parametrize("name", ["{link}", "/dev/fd/1", "/proc/self/fd/1"])
@pytest.mark.parametrize("shell, expected", [
    # standard output a file the shell opened: its offset is kept
    ('{ echo header; "$0" signature "$1" --block-size 7 -o "$3"; echo footer; } > "$2"',
     lambda sig: b"header\n" + sig + b"footer\n"),
    # appended to, as >> asks
    ('echo old > "$2"; "$0" signature "$1" --block-size 7 -o "$3" >> "$2"', lambda sig: b"old\n" + sig),
    # a pipe
    ('"$0" signature "$1" --block-size 7 -o "$3" | cat > "$2"', lambda sig: sig),
])
def test_output_named_as_a_descriptor_goes_through_it(name, shell, expected, files, tmp_path):
    data = os.urandom(3000)
    into = tmp_path / "collected"
    if name == "{link}":
        name = str(tmp_path / "stdout")
        os.symlink("/proc/self/fd/1", name)
    done = subprocess.run(["bash", "-c", shell, command_path(), files.write(data), str(into), name],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert done.returncode == 0, done.stderr
    assert into.read_bytes() == expected(model.signature_text(data, 7))
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("name", ["same path", "another path", "symbolic link", "hard link", "standard input"])
@pytest.mark.parametrize("force", [[], ["-f"]])
def test_an_output_that_is_the_input_is_refused_even_with_force(name, force, tmp_path):
    data = tmp_path / "data"
    data.write_bytes(DATA)
    os.symlink("data", str(tmp_path / "link"))
    os.link(str(data), str(tmp_path / "hard"))
    out = {"same path": str(data), "another path": str(tmp_path / "." / ".." / tmp_path.name / "data"),
           "symbolic link": str(tmp_path / "link"), "hard link": str(tmp_path / "hard"),
           "standard input": str(data)}[name]
    with open(str(data), "rb") as stdin:
        done = subprocess.run([command_path(), "signature", "-" if name == "standard input" else str(data),
                               "-o", out] + force, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=60)
    shown = "FILE (standard input)" if name == "standard input" else "FILE"
    assert (done.returncode, done.stderr.decode()) == (
        1, "pellorin: %s: is %s, an input: -o never replaces an input\n" % (out, shown))
    assert data.read_bytes() == DATA and leftovers(tmp_path) == []


@pytest.mark.parametrize("mode", [0o644, 0o444])
def test_an_existing_file_is_replaced_only_with_force(mode, files, tmp_path):
    out = tmp_path / "out.sig"
    out.write_bytes(b"old")
    os.chmod(str(out), mode)
    os.link(str(out), str(tmp_path / "other name"))
    done = write_signature(files, out)
    assert (done.returncode, done.stderr.decode()) == (1, "pellorin: %s: exists; -f (--force) replaces it\n" % out)
    assert out.read_bytes() == b"old" and leftovers(tmp_path) == []
    for force in ("-f", "--force"):
        done = write_signature(files, out, force)
        assert done.returncode == 0, done.stderr
        assert out.read_bytes() == expected()
        assert stat.S_IMODE(os.stat(str(out)).st_mode) == mode
    # The rename gave the name a new file: the hard link keeps the old contents.
    assert (tmp_path / "other name").read_bytes() == b"old"
    assert leftovers(tmp_path) == []
