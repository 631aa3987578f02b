"""wsync in the caller's process: other threads run, signals reach their handlers.

A call releases the interpreter lock while it reads and scans, and takes it
back now and then to let the interpreter run signal handlers; a handler that
raises ends the call with its exception.  The signal tests run in a child
process, bounded in time, so that a call that cannot be interrupted fails
its test instead of hanging the run.
"""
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

MIB = 1 << 20
GIB = 1 << 30

posix_only = pytest.mark.skipif(os.name != "posix", reason="needs POSIX signals, FIFOs and /dev/zero")


def sparse_file(path, size, tail=b""):
    """`size` bytes of hole, then `tail`: a long scan that costs no disk."""
    with open(path, "wb") as f:
        f.truncate(size)
        f.seek(size)
        f.write(tail)
    if getattr(os.stat(path), "st_blocks", 0) * 512 > 64 * MIB:  # no st_blocks on Windows
        pytest.skip("this file system does not keep holes")
    return path


@pytest.fixture
def unmatched_signature(files):
    """One block of random bytes: neither zeros nor anything else here match it."""
    block = bytes(random.Random(5).randrange(256) for _ in range(4096))
    return files.write(model.signature_text(block, 4096))


# One thread, and workers beside the calling thread: the call holds the lock
# no more with them.
with_workers = pytest.mark.parametrize("threads", [1, 4])


@with_workers
def test_other_threads_run_during_a_call(threads, unmatched_signature, tmp_path):
    target = sparse_file(str(tmp_path / "zeros"), 512 * MIB)
    ticks = [0]
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks[0] += 1
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    started = time.monotonic()
    try:
        result = pellorin.wsync(unmatched_signature, target, threads=threads)
    finally:
        elapsed = time.monotonic() - started
        done.set()
        thread.join()
    assert result == (0.0, (), (4096, 4096, 4096))
    # With the lock held the ticker got in twice a call; released, it ticks
    # about once a millisecond.  One tick per 20 ms is a loose floor.
    print("ticker: %d ticks in a %.3f s call" % (ticks[0], elapsed))
    assert ticks[0] >= 10 and ticks[0] >= elapsed / 0.02, (ticks[0], elapsed)


@posix_only
def test_a_handler_that_returns_runs_during_the_call_and_changes_nothing(files, tmp_path):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run in the main thread only")
    data = bytes(random.Random(8).randrange(256) for _ in range(5 * 1000 + 7))
    signature = files.write(model.signature_text(data, 1000))
    start = 512 * MIB
    target = sparse_file(str(tmp_path / "zeros-then-data"), start, data)
    seen = []
    previous = signal.signal(signal.SIGALRM, lambda number, frame: seen.append(time.monotonic()))
    signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
    try:
        started = time.monotonic()
        result = pellorin.wsync(signature, target)
        ended = time.monotonic()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert result == (1.0, tuple((k, start + 1000 * k) for k in range(6)), (len(data), 1000, 7))
    # Alarms that arrive while the lock is held for the whole call merge into
    # one, handled after it returns.
    during = [t for t in seen if started <= t <= ended]
    assert len(during) >= 3, "%d of %d handler runs during a %.3f s call" % (len(during), len(seen),
                                                                            ended - started)


CHILD = r"""
import _thread, os, signal, sys, threading, time
import pellorin

# A SIGINT ignored by the parent stays ignored here (Python installs its
# handler only over the default action), as under a script's background
# job: the handler that raises KeyboardInterrupt is put back.
signal.signal(signal.SIGINT, signal.default_int_handler)
modes, signature, target, threads = sys.argv[1].split("+"), sys.argv[2], sys.argv[3], int(sys.argv[4])
if "silent-writer" in modes:
    # A writer that opens the FIFO and never writes: the read blocks, not the open.
    threading.Thread(target=lambda: (os.open(target, os.O_WRONLY), time.sleep(3600)), daemon=True).start()
if "busy-thread" in modes:
    # Pure Python that wants the lock all the time: wsync must still get it back.
    def spin():
        while True:
            pass
    threading.Thread(target=spin, daemon=True).start()
sent = []

def send():
    # Early: once the read blocks, but well within 50 ms of the control's
    # first check, which waited for the busy thread's lock.
    time.sleep(0.02 if "early" in modes else 0.3)
    sent.append(time.monotonic())
    if "interrupt-main" in modes:
        _thread.interrupt_main()  # marks SIGINT as arrived, on every platform
    else:
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

threading.Thread(target=send, daemon=True).start()
try:
    pellorin.wsync(signature, target, threads=threads)
    print("returned")
except KeyboardInterrupt:
    print("KeyboardInterrupt %.6f" % (time.monotonic() - sent[0]))
"""


def ignore_sigint():
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def run_child(script, *args, timeout=60):
    """The child's stdout; fails the test if it does not end within `timeout`
    (subprocess.run kills it by pid then).  On POSIX the child starts with
    SIGINT ignored, as a pytest started as a script's background job would
    start it, so that a test holds however the suite is run."""
    try:
        done = subprocess.run([sys.executable, "-c", script] + [str(a) for a in args],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=timeout,
                              preexec_fn=ignore_sigint if os.name == "posix" else None)
    except subprocess.TimeoutExpired:
        pytest.fail("the child was still running after %d s and was killed" % timeout)
    assert done.returncode == 0, "exit %d\n%s" % (done.returncode, done.stderr[-3000:])
    return done.stdout


@posix_only
@with_workers
@pytest.mark.parametrize("case", [
    "scanning a long file",
    "scanning beside a busy Python thread",
    "target: FIFO with no writer",
    "target: FIFO whose writer never writes",
    "target: FIFO whose writer never writes, beside a busy Python thread, SIGINT early",
    "signature: FIFO with no writer",
    "target: /dev/zero",
    "signature: /dev/zero",
])
def test_sigint_raises_keyboard_interrupt_promptly(case, threads, unmatched_signature, tmp_path):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    signature, target, mode = unmatched_signature, None, "plain"
    if case.startswith("scanning"):
        target = sparse_file(str(tmp_path / "zeros"), 64 * GIB)
        mode = "busy-thread" if "busy" in case else "plain"
    elif case.startswith("target: FIFO"):
        # Early, the signal comes while the interval after the control's
        # last check has not yet passed: the question asked once the read
        # was interrupted must go through all the same.
        target = fifo
        mode = "silent-writer+busy-thread+early" if "early" in case else \
            "silent-writer" if "never writes" in case else "plain"
    elif case == "signature: FIFO with no writer":
        signature, target = fifo, unmatched_signature
    elif case == "target: /dev/zero":
        target = "/dev/zero"
    elif case == "signature: /dev/zero":
        signature, target = "/dev/zero", unmatched_signature
    out = run_child(CHILD, mode, signature, target, threads).split()
    assert out[0] == "KeyboardInterrupt", out
    delay = float(out[1])
    print("%s, %d threads: KeyboardInterrupt %.1f ms after SIGINT" % (case, threads, delay * 1000))
    assert delay < 5.0


@with_workers
def test_interrupt_main_stops_a_scan(threads, unmatched_signature, tmp_path):
    # Windows has no signal to send to a thread; _thread.interrupt_main() is
    # what a console Ctrl-C does there: SIGINT noted, the main thread to act.
    # Without holes, NTFS would want the whole size on disk: less there.
    target = sparse_file(str(tmp_path / "zeros"), 8 * GIB if os.name == "nt" else 64 * GIB)
    out = run_child(CHILD, "interrupt-main", unmatched_signature, target, threads).split()
    assert out[0] == "KeyboardInterrupt", out
    print("interrupt_main during a scan: KeyboardInterrupt %.1f ms later" % (float(out[1]) * 1000))
    assert float(out[1]) < 5.0


ALARMS = r"""
import gc, os, signal, sys, time
import pellorin

class Alarm(Exception):
    pass

def on_alarm(number, frame):
    raise Alarm()

signal.signal(signal.SIGALRM, on_alarm)
cases = [tuple(pair.split("|")) for pair in sys.argv[3:]]
rounds, threads = int(sys.argv[1]), int(sys.argv[2])

# glibc keeps memory freed by a call for later ones: after the first free of
# a large block it raises its mmap threshold, and blocks of a ring's size then
# come from the heap, whose freed top it need not give back.  That is a
# growth of a few MiB once (seen on CPython 3.6 with two usable cores), not a
# leak: malloc_trim hands free memory back first, so only memory something
# still holds counts.
try:
    import ctypes
    trim = ctypes.CDLL(None).malloc_trim
except (ImportError, OSError, AttributeError):
    trim = None

def resident_kib():
    if trim is not None:
        trim(0)
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

def interrupt_all(times):
    for _ in range(times):
        for signature, target in cases:
            signal.setitimer(signal.ITIMER_REAL, 0.01)
            try:
                pellorin.wsync(signature, target, threads=threads)
                raise SystemExit("wsync%r returned" % ((signature, target),))
            except Alarm:
                pass
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)

interrupt_all(3)  # warm up the allocator and the interpreter's caches
gc.collect()
before = resident_kib()
interrupt_all(rounds)
gc.collect()
print(resident_kib() - before)
"""


@posix_only
@with_workers
def test_interrupted_calls_raise_the_handlers_exception_and_release_everything(threads, unmatched_signature,
                                                                             tmp_path):
    if not os.path.exists("/proc/self/status"):
        pytest.skip("no /proc/self/status here")
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    long_file = sparse_file(str(tmp_path / "zeros"), 64 * GIB)
    cases = [(unmatched_signature, long_file), (unmatched_signature, fifo), (fifo, unmatched_signature),
             (unmatched_signature, "/dev/zero"), ("/dev/zero", unmatched_signature)]
    rounds = 40
    out = run_child(ALARMS, rounds, threads, *["|".join(case) for case in cases], timeout=120)
    grown = int(out.split()[-1])
    # 200 interrupted calls; keeping even one 64 KiB read buffer a call would
    # show as 12 800 KiB.
    assert grown < 4096, "resident memory grew by %d KiB over %d interrupted calls" % (grown, rounds * len(cases))


SUBINTERPRETER = r"""
import sys
code = "import pellorin\nassert pellorin.wsync(%r, %r) == %r\n" % (sys.argv[1], sys.argv[2], eval(sys.argv[3]))
try:
    import _interpreters
except ImportError:
    import _xxsubinterpreters
    interpreter = _xxsubinterpreters.create(isolated=True)
    try:
        _xxsubinterpreters.run_string(interpreter, code)
    except _xxsubinterpreters.RunFailedError as error:
        print(error)
else:
    failure = _interpreters.run_string(_interpreters.create("isolated"), code)
    if failure is not None:
        print(failure.formatted)
print("done")
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="interpreters with a lock of their own came in 3.12")
def test_loads_into_an_interpreter_with_its_own_lock(sample_signature, files):
    target = files.write(b"xxabcdefghij")
    expected = pellorin.wsync(sample_signature, target)
    try:
        import _interpreters  # noqa: F401
    except ImportError:
        pytest.importorskip("_xxsubinterpreters", reason="this interpreter has no subinterpreter module")
    out = run_child(SUBINTERPRETER, sample_signature, target, repr(expected))
    assert out.strip() == "done", out


INDEX_CHILD = r"""
import os, signal, sys, threading, time
import pellorin

signal.signal(signal.SIGINT, signal.default_int_handler)
signature, target = sys.argv[1], sys.argv[2]
sent = []

def feed():
    # The open returns once wsync opens the target: the signature is read
    # whole by then.  The bytes written and the FIFO closed, the index is
    # built; the signal comes while it is.
    fd = os.open(target, os.O_WRONLY)
    os.write(fd, b"x" * 65536)
    os.close(fd)
    time.sleep(0.05)
    sent.append(time.monotonic())
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

threading.Thread(target=feed, daemon=True).start()
try:
    pellorin.wsync(signature, target)
    print("returned")
except KeyboardInterrupt:
    print("KeyboardInterrupt %.6f" % (time.monotonic() - sent[0]))
"""


@posix_only
def test_sigint_during_a_large_index_build_raises_keyboard_interrupt_promptly(tmp_path):
    # Six million blocks of distinct weak sums, all with one digest: the
    # index takes a second or more to sort, the text a few to write.
    n = 6000000
    signature = tmp_path / "large.sig"
    with open(str(signature), "wb") as f:
        f.write(b"# BlockSize\n4096\n# LastBlockSize\n4096\n# BlockNum\n%d\n# FileSize\n%d\n# WeakHash\n"
                % (n, n * 4096))
        f.write(b"\n".join(b"%d" % (k * 2654435761 % 2 ** 32) for k in range(n)))
        f.write(b"\n# StrongHash\n" + b"0123456789abcdef0123456789abcdef\n" * n)
    fifo = str(tmp_path / "target")
    os.mkfifo(fifo)
    out = run_child(INDEX_CHILD, signature, fifo).split()
    assert out[0] == "KeyboardInterrupt", out
    delay = float(out[1])
    print("SIGINT during the index build: KeyboardInterrupt %.1f ms later" % (delay * 1000))
    assert delay < 0.5
