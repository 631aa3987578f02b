"""What Python sees of the module: its shape, its arguments, its errors."""
import collections
import errno
import inspect
import math
import os
import pathlib
import sys

import pytest

import pellorin
import model
from conftest import signature_from_fields


def test_module_and_function_doc_strings():
    assert pellorin.__doc__ == "The pellorin module"
    assert pellorin.wsync.__doc__ == "calculate slide same block"
    assert [name for name in dir(pellorin) if not name.startswith("__")] == ["missing_ranges", "patch", "wsync"]


def test_signature_is_introspectable():
    # The doc string carries the signature ahead of its text; __doc__ shows the text alone.
    assert str(inspect.signature(pellorin.wsync)) == "(signature_path, target_path, /, *, threads=1, order='increasing')"
    assert pellorin.wsync.__module__ == "pellorin"
    assert pellorin.wsync.__self__ is pellorin


def test_result_shape_and_item_types(sample_signature, files):
    result = pellorin.wsync(sample_signature, files.write(b"abcdefghij"))
    assert type(result) is tuple and len(result) == 3
    ratio, matches, sizes = result
    assert type(ratio) is float
    assert type(matches) is tuple
    assert all(type(m) is tuple and len(m) == 2 and all(type(v) is int for v in m) for m in matches)
    assert sizes == (10, 4, 2) and all(type(v) is int for v in sizes)


class StrPath(str):
    pass


class FsPath:
    """The least an os.PathLike needs: __fspath__ on the class."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


class FspathFails:
    def __fspath__(self):
        raise RuntimeError("no path here")


@pytest.mark.parametrize("wrap", [StrPath, pathlib.Path, FsPath, lambda p: FsPath(StrPath(p))],
                         ids=["str subclass", "pathlib.Path", "own PathLike", "PathLike giving a str subclass"])
def test_str_paths_are_accepted_in_every_form_open_takes(wrap, sample_signature, files):
    target = files.write(b"abcdefghij")
    assert pellorin.wsync(wrap(sample_signature), wrap(target)) == pellorin.wsync(sample_signature, target)
    assert pellorin.wsync(sample_signature, wrap(target))[1] == ((0, 0), (1, 4), (2, 8))


def test_path_like_errors_name_the_path_it_gave(tmp_path):
    missing = tmp_path / "missing.sig"
    with pytest.raises(FileNotFoundError) as caught:
        pellorin.wsync(missing, FsPath("target"))
    assert caught.value.filename == str(missing)  # as open() reports it


def test_an_exception_from_fspath_passes_through(sample_signature):
    with pytest.raises(RuntimeError, match="no path here"):
        pellorin.wsync(sample_signature, FspathFails())


class Inner:
    class Nested:
        pass


@pytest.mark.parametrize("args, message", [
    ((b"sig", "target"), "wsync() argument 1 must be str, not bytes"),
    (("sig", 7), "wsync() argument 2 must be str, not int"),
    ((None, None), "wsync() argument 1 must be str, not NoneType"),
    ((bytearray(b"sig"), "t"), "wsync() argument 1 must be str, not bytearray"),
    (("s", collections.OrderedDict()), "wsync() argument 2 must be str, not collections.OrderedDict"),
    (("s", Inner.Nested()), "wsync() argument 2 must be str, not Nested"),
    ((FsPath(b"sig"), "t"), "wsync() argument 1 must be str, not bytes (from FsPath.__fspath__())"),
    ((FsPath(3), "t"), "expected FsPath.__fspath__() to return str or bytes, not int"),
    (("a", "b", "c"), "wsync() takes exactly 2 arguments (3 given)"),
    (("a",), "wsync() takes exactly 2 arguments (1 given)"),
])
def test_argument_errors(args, message):
    with pytest.raises(TypeError) as caught:
        pellorin.wsync(*args)
    assert str(caught.value) == message


def test_paths_are_positional_only():
    with pytest.raises(TypeError, match=r"wsync\(\) takes exactly 2 arguments \(0 given\)"):
        pellorin.wsync(signature_path="a", target_path="b")


def test_argument_type_is_checked_before_any_file(tmp_path):
    # A missing signature path would raise FileNotFoundError if it were opened.
    with pytest.raises(TypeError):
        pellorin.wsync(str(tmp_path / "missing.sig"), b"target")


def test_embedded_nul_is_refused(sample_signature):
    with pytest.raises(ValueError, match="null"):
        pellorin.wsync(sample_signature, sample_signature + "\0.bin")


# What open() raises for a directory: Windows refuses to open one at all.
DIRECTORY_ERROR = (PermissionError, errno.EACCES) if os.name == "nt" else (IsADirectoryError, errno.EISDIR)


@pytest.mark.parametrize("which", ["signature", "target"])
@pytest.mark.parametrize("kind, exception, code", [
    ("missing", FileNotFoundError, errno.ENOENT),
    ("directory",) + DIRECTORY_ERROR,
    ("unreadable", PermissionError, errno.EACCES),
])
def test_file_errors_name_the_file(which, kind, exception, code, sample_signature, files, tmp_path):
    if kind == "unreadable" and os.name == "nt":
        pytest.skip("Windows file modes take away writing only")
    if kind == "unreadable" and os.geteuid() == 0:
        pytest.skip("root reads files whatever their mode")
    bad = {"missing": str(tmp_path / "missing"), "directory": str(tmp_path)}.get(kind)
    if kind == "unreadable":
        bad = files.write(b"x")
        os.chmod(bad, 0)
    args = (bad, files.write(b"abc")) if which == "signature" else (sample_signature, bad)
    with pytest.raises(exception) as caught:
        pellorin.wsync(*args)
    assert caught.value.errno == code
    assert caught.value.filename == bad


@pytest.mark.parametrize("name", ["caf\u00e9.sig", "\u4e2d\u6587.sig", "smile\U0001F600.sig"])
def test_file_names_beyond_ascii_open(name, files):
    # Beyond the BMP a code point is two UTF-16 units on Windows.
    path = files.write(signature_from_fields(block_size=4, file_size=8), name)
    assert pellorin.wsync(path, files.write(b"x")) == (0.0, (), (8, 4, 0))


@pytest.mark.skipif(os.name == "nt", reason="Windows file names are UTF-16, never undecodable bytes")
def test_undecodable_file_name_opens(files, tmp_path):
    # A file name that is not UTF-8 reaches Python as a str with surrogates,
    # as os.listdir gives it; it must open the same file.
    raw = os.path.join(os.fsencode(str(tmp_path)), b"sig\xff")
    with open(raw, "wb") as f:
        f.write(signature_from_fields(block_size=4, file_size=8))
    assert pellorin.wsync(os.fsdecode(raw), files.write(b"x")) == (0.0, (), (8, 4, 0))


@pytest.mark.parametrize("text, problem", [
    (b"# BlockNum\n1\n2\n", "line 3: a second BlockNum value"),
    (b"# BlockNum\n-4\n", "line 2: BlockNum is negative"),
    (b"# WeakHash\n1\n", "a WeakHash value before the BlockNum value"),
    (b"# BlockNum\n1\n# WeakHash\n1\n2\n", "more WeakHash values than BlockNum"),
    (b"# BlockNum\n2147483647\n# WeakHash\n1\n# StrongHash\n\n", "fewer WeakHash values than BlockNum"),
])
def test_malformed_signature_raises_value_error(text, problem, files):
    path = files.write(text)
    with pytest.raises(ValueError) as caught:
        pellorin.wsync(path, files.write(b"abc"))
    assert problem in str(caught.value)
    assert repr(path) in str(caught.value)


@pytest.mark.parametrize("fields, sizes", [
    (dict(block_size=4, last_block_size=2, file_size=10), (10, 4, 2)),
    (dict(block_size=65536 + 7, last_block_size=70000), (0, 7, 70000 - 65536)),
    (dict(file_size=-3), (-3, 0, 0)),
    (dict(file_size=2 ** 40 + 1, block_size=65535), (2 ** 40 + 1, 65535, 0)),
])
def test_item_two_reports_the_sizes_the_scan_used(fields, sizes, files):
    result = pellorin.wsync(files.write(signature_from_fields(**fields)), files.write(b"some target"))
    assert result[2] == sizes
    assert result[1] == ()


def test_empty_signature_and_target_give_nan(files):
    ratio, matches, sizes = pellorin.wsync(files.write(b""), files.write(b""))
    assert math.isnan(ratio) and matches == () and sizes == (0, 0, 0)


def test_type_checkers_take_str_path_likes_and_refuse_bytes(tmp_path):
    mypy = pytest.importorskip("mypy.api", reason="mypy is installed by the test command")
    program = tmp_path / "uses_paths.py"
    program.write_text(
        "import pathlib\n"
        "import pellorin\n"
        "class BytesPath:\n"
        "    def __fspath__(self) -> bytes: return b'a.sig'\n"
        "pellorin.wsync(pathlib.Path('a.sig'), 'b.bin')\n"
        "pellorin.wsync('a.sig', pathlib.PurePath('b.bin'))\n"
        "pellorin.wsync(BytesPath(), 'b.bin')\n"
        "pellorin.wsync('a.sig', b'b.bin')\n")
    out, _, status = mypy.run([str(program), "--no-incremental", "--cache-dir", str(tmp_path / "cache")])
    errors = [line for line in out.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in errors] == ["7", "8"], out
    assert status == 1


@pytest.mark.parametrize("options, error, message", [
    ({"threads": -1}, ValueError, "wsync() argument 'threads' must be from 0 (every core) to 1024, not -1"),
    ({"threads": 1025}, ValueError, "not 1025"),
    ({"threads": 2 ** 64}, ValueError, "not 18446744073709551616"),
    ({"threads": 2.0}, TypeError, "wsync() argument 'threads' must be int, not float"),
    ({"threads": "2"}, TypeError, "must be int, not str"),
    ({"order": "decreasing"}, ValueError, "wsync() argument 'order' must be 'increasing' or 'any', not 'decreasing'"),
    ({"order": "ANY"}, ValueError, "not 'ANY'"),
    ({"order": None}, ValueError, "not None"),
    ({"order": b"any"}, ValueError, "not b'any'"),
    # The interpreter's own words, which 3.13 changed: both fragments in each.
    ({"bogus": 1}, TypeError, ("keyword argument", "'bogus'")),
    ({"signature_path": "x"}, TypeError, ("keyword argument", "'signature_path'")),
])
def test_option_errors_come_before_any_file_is_opened(options, error, message, tmp_path):
    missing = str(tmp_path / "missing")
    with pytest.raises(error) as caught:
        pellorin.wsync(missing, missing, **options)
    for fragment in (message,) if isinstance(message, str) else message:
        assert fragment in str(caught.value)


@pytest.mark.parametrize("options", [{}, {"threads": 1}, {"threads": 0}, {"threads": 3}, {"threads": True},
                                     {"order": "increasing"}, {"threads": 1024, "order": "increasing"}])
def test_options_leave_the_increasing_result_alone(options, files, sample_signature):
    path = files.write(b"XXabcdefghZZij" * 3)
    assert pellorin.wsync(sample_signature, path, **options) == pellorin.wsync(sample_signature, path)


@pytest.mark.parametrize("enabled_before", [True, False])
def test_a_long_result_leaves_the_collector_as_it_was(enabled_before, files):
    # Past ten thousand pairs the collector is paused while they are made.
    import gc
    data = bytes(range(256)) * 48
    # Blocks of one byte: 256 distinct lines, each digested once.
    weak = [model.weak_sum(bytes([x])) for x in range(256)]
    strong = [model.md4_hex(bytes([x])) for x in range(256)]
    signature = files.write(("# BlockSize\n1\n# LastBlockSize\n1\n# BlockNum\n%d\n# FileSize\n%d\n# WeakHash\n%s"
                             "# StrongHash\n%s" % (len(data), len(data), "".join("%d\n" % weak[x] for x in data),
                                                    "".join(strong[x] + "\n" for x in data))).encode())
    was = gc.isenabled()
    try:
        (gc.enable if enabled_before else gc.disable)()
        ratio, matches, _ = pellorin.wsync(signature, files.write(data))
        assert gc.isenabled() is enabled_before
    finally:
        (gc.enable if was else gc.disable)()
    assert ratio == 1.0 and len(matches) == len(data)
    assert all(type(pair) is tuple and len(pair) == 2 for pair in matches)
