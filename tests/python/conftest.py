import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import model  # noqa: E402

# Cases that spend seconds in the core alone (a 4 GiB scan, an index of
# 200 000 blocks) and check nothing an interpreter could change.  The test
# command runs them on one interpreter of its run and names that one to the
# others in PELLORIN_CORE_CASES_ON; run by hand, they always run.
_core_cases_on = os.environ.get("PELLORIN_CORE_CASES_ON", "")
core_case = pytest.mark.skipif(
    bool(_core_cases_on), reason="a case of the core alone, run on CPython %s in this test run" % _core_cases_on)


def signature_from_fields(block_size=None, last_block_size=None, block_num=None, file_size=None,
                          weak=(), strong=()):
    """Signature text from explicit values: for signatures no file has.  A
    text with sizes and no hashes says BlockNum 0 unless told otherwise,
    since a header without a BlockNum value is a cut signature."""
    if block_num is None and not weak and not strong and (block_size, last_block_size, file_size) != (None,) * 3:
        block_num = 0
    lines = []
    for header, value in (("BlockSize", block_size), ("LastBlockSize", last_block_size),
                          ("BlockNum", block_num), ("FileSize", file_size)):
        if value is not None:
            lines += ["# " + header, str(value)]
    if weak:
        lines += ["# WeakHash"] + [str(w) for w in weak]
    if strong:
        lines += ["# StrongHash"] + list(strong)
    return "".join(line + "\n" for line in lines).encode()


class Files:
    """Writes fixture files into one temporary folder."""

    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    def write(self, content: bytes, name=None) -> str:
        self.count += 1
        path = os.path.join(str(self.folder), name or "file%d" % self.count)
        with open(path, "wb") as f:
            f.write(content)
        return path


@pytest.fixture
def files(tmp_path):
    return Files(tmp_path)


@pytest.fixture
def sample_signature(files):
    """The signature of abcdefghij in blocks of 4: abcd, efgh, ij."""
    return files.write(model.signature_text(b"abcdefghij", 4), "abcdefghij.sig")


@pytest.fixture(scope="session")
def nginx(tmp_path_factory):
    """nginx on 127.0.0.1 at a free port (tests/nginx/nginx.conf.in), for the session."""
    import http_server
    if os.name == "nt" or http_server.find_nginx() is None:
        pytest.skip("nginx is not on this machine (Debian's nginx-light serves these tests)")
    server = http_server.Nginx(str(tmp_path_factory.mktemp("nginx")))
    yield server
    server.stop()
