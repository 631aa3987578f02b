"""pellorin patch and pellorin.patch against a real server: nginx on
127.0.0.1 (tests/nginx/nginx.conf.in), the command line through libcurl and
the module through urllib.  Every server behaviour rebuilds the described
file byte for byte, with the bytes received close to the bytes missing; a
bad file, a 404 and a refusal leave OUT as it was."""
import json
import os
import random
import signal
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

import pellorin
import model
from test_cli import command_path, run

BLOCK = 512


def random_bytes(size, seed):
    return random.Random(seed).getrandbits(8 * size).to_bytes(size, "little")


NEW = random_bytes(300 * BLOCK + 123, 20)


def changed(data, seed, every, size):
    """`data` with `size` bytes overwritten every `every` bytes, from a random start."""
    rnd = random.Random(seed)
    out = bytearray(data)
    for at in range(rnd.randrange(every), len(out), every):
        out[at:at + size] = random_bytes(min(size, len(out) - at), rnd.randrange(1 << 30))
    return bytes(out)


# 30 changes, so 30-odd missing ranges of one or two blocks, and the last
# block, 123 bytes, missing too.
OLD = changed(NEW[:-123], 7, 10 * BLOCK, 40)


def missing_bytes(new, old):
    """Bytes of `new`'s blocks that `old` lacks (by content, wherever they are)."""
    return sum(len(new[at:at + BLOCK]) for at in range(0, len(new), BLOCK) if new[at:at + BLOCK] not in old)


MISSING = missing_bytes(NEW, OLD)


class Case:
    def __init__(self, nginx, tmp_path, name):
        self.nginx = nginx
        self.name = name
        nginx.serve(name, NEW, bad_content=NEW[:1000] + bytes(len(NEW) - 1000))
        self.signature = str(tmp_path / "new.sig")
        with open(self.signature, "wb") as f:
            f.write(model.signature_text(NEW, BLOCK))
        self.seed = str(tmp_path / "old")
        with open(self.seed, "wb") as f:
            f.write(OLD)
        self.out = str(tmp_path / "out")

    def out_bytes(self):
        with open(self.out, "rb") as f:
            return f.read()

    def command(self, url, *more):
        return run("patch", self.signature, self.seed, "--from", url, "-o", self.out, "--json", *more)

    def module(self, url):
        return pellorin.patch(self.signature, [self.seed], self.out, source=url)


@pytest.fixture
def case(nginx, tmp_path, request):
    return Case(nginx, tmp_path, "%s.bin" % request.node.name.replace("[", "-").replace("]", "").replace("/", "-"))


def summary_of(case, via, url, *more):
    if via == "module":
        assert not more
        return case.module(url)
    done = case.command(url, *more)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.decode())


# (location, options for the command line, most bytes received over the
# bytes missing): ranges served are fetched with only the framing on top;
# a whole-file answer is read once, whatever the number of requests planned.
BEHAVIOURS = [
    ("ranges", (), None),
    ("ranges", ("--max-ranges", "4"), None),
    ("whole", (), "whole"),
    ("whole", ("--max-ranges", "4"), "whole"),
    ("one", (), "whole"),
    ("one", ("--max-ranges", "1"), None),
    ("redirect", (), None),
]


# The module takes the transport's default number of ranges: no options.
RUNS = [(via,) + b for b in BEHAVIOURS for via in ("command", "module") if via == "command" or not b[1]]


@pytest.mark.parametrize("via,location,options,reads", RUNS, ids=["-".join(r[:2] + r[2]) for r in RUNS])
def test_rebuilds_in_every_server_behaviour(case, via, location, options, reads):
    summary = summary_of(case, via, case.nginx.url("%s/%s" % (location, case.name)), *options)
    assert case.out_bytes() == NEW
    assert summary["bytes_fetched"] == MISSING
    assert summary["bytes_reused"] == len(NEW) - MISSING
    if reads == "whole":
        # One GET, read no further than the last byte missing (the file's end here).
        assert summary["bytes_received"] <= len(NEW) + 2000
        assert summary["bytes_received"] >= MISSING
    else:
        # Every part's framing (~100 bytes) and every answer's head (~300 bytes) on top.
        requests = summary["requests"]
        assert summary["bytes_received"] <= MISSING + 40 * 120 + requests * 400
    if location == "redirect":
        assert summary["requests"] >= 2


@pytest.mark.parametrize("via", ["command", "module"])
def test_refused_ranges_halve_the_request(case, via):
    """This server refuses header lines over 256 bytes: the Range header of 30
    ranges is refused (400), and the client halves until it is served."""
    summary = summary_of(case, via, case.nginx.small_headers_url("ranges/" + case.name))
    assert case.out_bytes() == NEW
    assert summary["bytes_fetched"] == MISSING
    assert summary["requests"] > 2


@pytest.mark.parametrize("via", ["command", "module"])
@pytest.mark.parametrize("cut_at", [300, 5000, 12000])
def test_resumes_after_a_cut(case, via, cut_at):
    """The relay closes the first connection after `cut_at` bytes of the
    answer: in the head, in the first parts, later; the rest is asked again."""
    case.nginx.relay.cut_after(cut_at)
    summary = summary_of(case, via, case.nginx.relayed_url("ranges/" + case.name))
    assert case.nginx.relay.cuts == 1
    assert case.out_bytes() == NEW
    assert summary["bytes_fetched"] == MISSING


@pytest.mark.parametrize("via", ["command", "module"])
def test_a_file_unlike_its_signature_leaves_out_as_it_was(case, via):
    with open(case.out, "wb") as f:
        f.write(b"before")
    url = case.nginx.url("bad/" + case.name)
    if via == "module":
        with pytest.raises(ValueError, match="does not match the signature"):
            case.module(url)
    else:
        done = case.command(url, "-f")  # OUT is there: -f lets it be replaced, had the file been right
        assert done.returncode == 1
        message = done.stderr.decode()
        assert message.count("\n") == 1 and "does not match the signature" in message
    assert case.out_bytes() == b"before"
    assert sorted(os.listdir(os.path.dirname(case.out))) == ["new.sig", "old", "out"]


@pytest.mark.parametrize("via", ["command", "module"])
def test_not_found_is_one_line(case, via):
    url = case.nginx.url("missing/" + case.name)
    if via == "module":
        with pytest.raises(OSError, match="HTTP 404"):
            case.module(url)
    else:
        done = case.command(url)
        assert done.returncode == 1
        message = done.stderr.decode()
        assert message.count("\n") == 1 and "HTTP 404" in message and url in message
    assert not os.path.exists(case.out)


def test_signature_from_the_server(case):
    """The signature itself fetched over http by the command line."""
    case.nginx.serve(case.name + ".sig", model.signature_text(NEW, BLOCK))
    done = run("patch", case.nginx.url("ranges/%s.sig" % case.name), case.seed,
               "--from", case.nginx.url("ranges/" + case.name), "-o", case.out)
    assert done.returncode == 0, done.stderr
    assert case.out_bytes() == NEW


@pytest.mark.parametrize("via", ["command", "module"])
def test_whole_file_read_only_as_far_as_needed(nginx, tmp_path, via):
    """Only the first tenth of the file differs: a whole-file answer is read
    that far and no further."""
    case = Case(nginx, tmp_path, "head-changed-%s.bin" % via)
    with open(case.seed, "wb") as f:
        f.write(changed(NEW[:len(NEW) // 10], 3, 3 * BLOCK, 10) + NEW[len(NEW) // 10:])
    summary = summary_of(case, via, nginx.url("whole/" + case.name))
    assert case.out_bytes() == NEW
    assert summary["bytes_fetched"] > 0
    assert summary["bytes_received"] < len(NEW) // 10 + 70000  # at most a few reads past the last byte wanted


@pytest.mark.parametrize("via", ["command", "module"])
def test_ctrl_c_during_a_fetch(case, via):
    """SIGINT while a slow whole-file answer streams in (it would last about
    7 s): the run stops at once, OUT stays as it was, nothing is left beside it."""
    with open(case.out, "wb") as f:
        f.write(b"before")
    url = case.nginx.url("slow/" + case.name)
    if via == "command":
        argv = [command_path(), "patch", case.signature, case.seed, "--from", url, "-o", case.out, "-f"]
    else:
        script = "import pellorin, sys; pellorin.patch(sys.argv[1], [sys.argv[2]], sys.argv[3], source=sys.argv[4])"
        argv = [sys.executable, "-c", script, case.signature, case.seed, case.out, url]
    # A SIGINT the suite's own parent ignored (a script's background job)
    # would stay ignored in the child: the default action is put back.
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    time.sleep(1.0)
    assert child.poll() is None
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=30)
    assert time.monotonic() - sent < 3, "the run did not stop soon after Ctrl-C"
    assert child.returncode != 0
    if via == "module":
        assert b"KeyboardInterrupt" in err
    assert case.out_bytes() == b"before"
    assert sorted(os.listdir(os.path.dirname(case.out))) == ["new.sig", "old", "out"]


def test_the_callers_urllib_opener_applies_and_its_exceptions_come_through(case):
    """The module's URLs go through urllib.request's installed opener; an
    exception a handler raises is the one pellorin.patch raises."""
    seen = []

    class Refuse(urllib.request.BaseHandler):
        def http_request(self, request):
            seen.append(request.get_header("Range"))
            raise LookupError("refused by the caller's handler")

    urllib.request.install_opener(urllib.request.build_opener(Refuse()))
    try:
        with pytest.raises(LookupError, match="refused by the caller's handler"):
            case.module(case.nginx.url("ranges/" + case.name))
    finally:
        urllib.request.install_opener(None)
    assert seen and seen[0].startswith("bytes=")
    assert not os.path.exists(case.out)


@pytest.mark.parametrize("via", ["command", "module"])
def test_nothing_listening_fails_after_a_few_attempts(case, via):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        url = "http://127.0.0.1:%d/%s" % (s.getsockname()[1], case.name)  # bound, not listening: refused
        if via == "module":
            with pytest.raises(OSError):  # urllib's URLError, as urllib raised it
                case.module(url)
        else:
            done = case.command(url)
            message = done.stderr.decode()
            assert done.returncode == 1
            assert message.count("\n") == 1 and "attempts" in message
    assert not os.path.exists(case.out)


@pytest.mark.parametrize("via", ["command", "module"])
def test_many_ranges_go_a_hundred_to_a_request(nginx, tmp_path, via):
    """A change every other block: about 150 missing ranges, asked for 100 to
    a request (the default, which nginx serves in one multipart answer)."""
    case = Case(nginx, tmp_path, "many-%s.bin" % via)
    old = changed(NEW, 11, 2 * BLOCK, 1)
    with open(case.seed, "wb") as f:
        f.write(old)
    missing = missing_bytes(NEW, old)
    ranges = 0
    for at in range(0, len(NEW), BLOCK):
        if NEW[at:at + BLOCK] not in old and (at == 0 or NEW[at - BLOCK:at] in old):
            ranges += 1
    assert ranges > 100
    summary = summary_of(case, via, nginx.url("ranges/" + case.name))
    assert case.out_bytes() == NEW
    assert summary["bytes_fetched"] == missing
    assert summary["requests"] == (ranges + 99) // 100


def test_signature_not_found_is_one_line(case):
    url = case.nginx.url("missing/%s.sig" % case.name)
    done = run("patch", url, case.seed, "--from", case.nginx.url("ranges/" + case.name), "-o", case.out)
    message = done.stderr.decode()
    assert done.returncode == 1
    assert message.count("\n") == 1 and "HTTP 404" in message and url in message
    assert not os.path.exists(case.out)


def test_https_and_http2_through_urllib(case):
    """The module's https goes through Python's ssl with the caller's
    certificates: here an installed opener whose context trusts the run's
    own certificate.  (Not SSL_CERT_FILE: urllib builds its default context
    once per process on some versions, so a variable set later is not read.)"""
    if case.nginx.tls_port is None:
        pytest.skip("openssl is not on this machine to make a certificate")
    import ssl
    context = ssl.create_default_context(cafile=case.nginx.certificate)
    urllib.request.install_opener(urllib.request.build_opener(urllib.request.HTTPSHandler(context=context)))
    try:
        summary = case.module(case.nginx.tls_url("ranges/" + case.name))
    finally:
        urllib.request.install_opener(None)
    assert case.out_bytes() == NEW
    assert summary["bytes_fetched"] == MISSING


@pytest.mark.parametrize("via", ["command", "module"])
def test_an_untrusted_certificate_fails_at_once(case, via, monkeypatch):
    """No store trusts the run's certificate: one failure, not retried."""
    if case.nginx.tls_port is None:
        pytest.skip("openssl is not on this machine to make a certificate")
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    url = case.nginx.tls_url("ranges/" + case.name)
    if via == "module":
        with pytest.raises(OSError, match="CERTIFICATE_VERIFY_FAILED|certificate verify failed"):
            case.module(url)
    else:
        done = case.command(url)
        message = done.stderr.decode()
        assert done.returncode == 1
        assert message.count("\n") == 1 and "certificate" in message and "attempts" not in message
    assert not os.path.exists(case.out)
