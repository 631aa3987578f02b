"""Calls give back everything they take, on every path."""
import gc
import os
import pathlib

import pytest

import pellorin
import model
from conftest import signature_from_fields


def resident_kib():
    if os.name == "nt":  # the working set, as the process's memory counters give it
        import ctypes
        from ctypes import wintypes

        class Counters(ctypes.Structure):
            _fields_ = [("cb", wintypes.DWORD), ("PageFaultCount", wintypes.DWORD)] + \
                [(name, ctypes.c_size_t) for name in (
                    "PeakWorkingSetSize", "WorkingSetSize", "QuotaPeakPagedPoolUsage", "QuotaPagedPoolUsage",
                    "QuotaPeakNonPagedPoolUsage", "QuotaNonPagedPoolUsage", "PagefileUsage", "PeakPagefileUsage")]

        counters = Counters()
        counters.cb = ctypes.sizeof(counters)
        kernel32 = ctypes.WinDLL("kernel32")
        kernel32.GetCurrentProcess.restype = wintypes.HANDLE
        if not kernel32.K32GetProcessMemoryInfo(wintypes.HANDLE(kernel32.GetCurrentProcess()),
                                                ctypes.byref(counters), counters.cb):
            pytest.skip("no process memory counters here")
        return counters.WorkingSetSize // 1024
    if not os.path.exists("/proc/self/status"):
        pytest.skip("no /proc/self/status here")
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    pytest.skip("no VmRSS in /proc/self/status")


class BytesPath:
    def __fspath__(self):
        return b"target"


class FailingPath:
    def __fspath__(self):
        raise LookupError("no path")


def test_repeated_calls_do_not_grow_memory(files, tmp_path):
    data = bytes(range(256)) * 400
    good = files.write(model.signature_text(data, 512))
    target = files.write(data[100:] + data[:100])
    malformed = files.write(signature_from_fields(block_num=3, weak=[1, 2, 3, 4]))
    claims_many = files.write(signature_from_fields(block_num=2 ** 31 - 1, weak=[1]))
    cases = [
        ((good, target), None),
        ((good, str(tmp_path / "missing")), FileNotFoundError),
        ((str(tmp_path / "missing"), target), FileNotFoundError),
        ((good, str(tmp_path)), PermissionError if os.name == "nt" else IsADirectoryError),
        ((malformed, target), ValueError),
        ((claims_many, target), ValueError),
        ((good, good + "\0"), ValueError),
        ((good, b"target"), TypeError),
        ((pathlib.Path(good), pathlib.Path(target)), None),
        ((good, pathlib.Path(str(tmp_path / "missing"))), FileNotFoundError),
        ((BytesPath(), target), TypeError),
        ((good, FailingPath()), LookupError),
    ]

    def run_all(times):
        for _ in range(times):
            for args, exception in cases:
                if exception is None:
                    pellorin.wsync(*args)
                else:
                    with pytest.raises(exception):
                        pellorin.wsync(*args)

    run_all(200)  # warm up the interpreter's own caches
    gc.collect()
    before = resident_kib()
    run_all(2000)
    gc.collect()
    grown = resident_kib() - before
    # 24000 calls; a leak of even 64 bytes a call would show as 1500 KiB.
    assert grown < 512, "resident memory grew by %d KiB" % grown
