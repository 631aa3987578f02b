"""A plain, slow model of the block signature format and the sliding scan.

Written straight from the rules, with no shortcuts, so that the native
module can be checked against it on many random cases.  Also writes
signatures for test fixtures, with a pure-Python MD4 (hashlib lacks MD4
under OpenSSL 3 unless its legacy provider is loaded).
"""
import collections
import struct
import zlib

# ---------------------------------------------------------------- MD4 (RFC 1320)


def _rotl(x, s):
    x &= 0xFFFFFFFF
    return ((x << s) | (x >> (32 - s))) & 0xFFFFFFFF


def md4(data: bytes) -> bytes:
    bit_length = (len(data) * 8) & 0xFFFFFFFFFFFFFFFF
    data = data + b"\x80" + b"\x00" * ((55 - len(data)) % 64) + struct.pack("<Q", bit_length)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for offset in range(0, len(data), 64):
        x = struct.unpack("<16I", data[offset:offset + 64])
        aa, bb, cc, dd = a, b, c, d

        def f(x_, y, z):
            return (x_ & y) | (~x_ & z)

        def g(x_, y, z):
            return (x_ & y) | (x_ & z) | (y & z)

        def h(x_, y, z):
            return x_ ^ y ^ z

        for i in range(16):
            k, s = i, (3, 7, 11, 19)[i % 4]
            a, b, c, d = d, _rotl(a + f(b, c, d) + x[k], s), b, c
        for i in range(16):
            k, s = (i % 4) * 4 + i // 4, (3, 5, 9, 13)[i % 4]
            a, b, c, d = d, _rotl(a + g(b, c, d) + x[k] + 0x5A827999, s), b, c
        order = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)
        for i in range(16):
            k, s = order[i], (3, 9, 11, 15)[i % 4]
            a, b, c, d = d, _rotl(a + h(b, c, d) + x[k] + 0x6ED9EBA1, s), b, c
        a = (a + aa) & 0xFFFFFFFF
        b = (b + bb) & 0xFFFFFFFF
        c = (c + cc) & 0xFFFFFFFF
        d = (d + dd) & 0xFFFFFFFF
    return struct.pack("<4I", a, b, c, d)


def md4_hex(data: bytes) -> str:
    return md4(data).hex()


def weak_sum(data: bytes) -> int:
    return zlib.adler32(data)


# ---------------------------------------------------------------- writing


def signature_lines(data: bytes, block_size: int):
    """The sections of a well-formed signature of `data`, as text lines."""
    blocks = [data[i:i + block_size] for i in range(0, len(data), block_size)]
    last = len(blocks[-1]) if blocks else 0
    lines = ["# BlockSize", str(block_size), "# LastBlockSize", str(last),
             "# BlockNum", str(len(blocks)), "# FileSize", str(len(data)), "# WeakHash"]
    lines += [str(weak_sum(b)) for b in blocks]
    lines.append("# StrongHash")
    lines += [md4_hex(b) for b in blocks]
    return lines


def signature_text(data: bytes, block_size: int, newline: str = "\n") -> bytes:
    return "".join(line + newline for line in signature_lines(data, block_size)).encode()


# ---------------------------------------------------------------- reading

HEADERS = [b"# BlockSize\n", b"# LastBlockSize\n", b"# BlockNum\n",
           b"# FileSize\n", b"# WeakHash\n", b"# StrongHash\n"]


class Malformed(ValueError):
    pass


def _atoll(piece: bytes) -> int:
    i = 0
    while i < len(piece) and piece[i] in b" \t\n\v\f\r":
        i += 1
    sign = 1
    if i < len(piece) and piece[i] in b"+-":
        sign = -1 if piece[i] == ord("-") else 1
        i += 1
    value = 0
    while i < len(piece) and 48 <= piece[i] <= 57:
        value = value * 10 + piece[i] - 48
        i += 1
    value *= sign
    return max(-(2 ** 63), min(2 ** 63 - 1, value))


def _atoi(piece: bytes) -> int:
    return max(-(2 ** 31), min(2 ** 31 - 1, _atoll(piece)))


def pieces(raw: bytes):
    """The pieces the reader handles as lines: CR LF read as LF, then each
    piece ends after an LF, at the end, or after 69 characters; a UTF-8
    byte order mark at the very start is dropped first.  A NUL ends a
    piece's text, which the reader cuts there."""
    if raw.startswith(b"\xef\xbb\xbf"):
        raw = raw[3:]
    text = raw.replace(b"\r\n", b"\n")
    i = 0
    while i < len(text):
        end = text.find(b"\n", i, i + 69)
        end = min(i + 69, len(text)) if end < 0 else end + 1
        piece = text[i:end]
        i = end
        yield piece


def read_signature(raw: bytes):
    """(block_size, last_block_size, block_num, file_size, weak, strong)."""
    block_size = last = block_num = file_size = 0
    weak, strong = [], []
    section = None
    have_num = False
    any_header_line = False
    whole = b""  # the last piece as it came, NUL and all
    for whole in pieces(raw):
        piece = whole.split(b"\0", 1)[0]
        if piece[:1] == b"#":
            any_header_line = True
            section = HEADERS.index(piece) if piece in HEADERS else None
            continue
        if section == 0:
            block_size = _atoi(piece) & 0xFFFF
        elif section == 1:
            last = _atoi(piece) & 0xFFFF
        elif section == 2:
            if have_num:
                raise Malformed("a second BlockNum value")
            block_num = _atoi(piece)
            if block_num < 0:
                raise Malformed("BlockNum is negative")
            have_num = True
        elif section == 3:
            file_size = _atoll(piece)
        elif section == 4:
            if not have_num:
                raise Malformed("a WeakHash value before the BlockNum value")
            if len(weak) == block_num:
                raise Malformed("more WeakHash values than BlockNum")
            weak.append(_atoll(piece) & 0xFFFFFFFF)
        elif section == 5:
            if not have_num:
                raise Malformed("a StrongHash value before the BlockNum value")
            if len(strong) == block_num:
                raise Malformed("more StrongHash values than BlockNum")
            strong.append(piece[:32])
    # A text cut short: inside its last strong hash (the end of the input,
    # no LF, fewer than 32 characters), or anywhere before the BlockNum
    # value once a header line has come.  The empty text is the empty
    # signature; so is a text without a single header line.
    if (section == 5 and whole and not whole.endswith(b"\n") and len(whole) < 69
            and len(whole.split(b"\0", 1)[0]) < 32):
        raise Malformed("the input ends inside a StrongHash value")
    if any_header_line and not have_num:
        raise Malformed("a header line but no BlockNum value")
    if len(weak) < block_num:
        raise Malformed("fewer WeakHash values than BlockNum")
    if len(strong) < block_num:
        raise Malformed("fewer StrongHash values than BlockNum")
    return block_size, last, block_num, file_size, weak, strong


# ---------------------------------------------------------------- the scan

def _ratio(covered: int, file_size: int) -> float:
    if file_size == 0:
        return float("nan") if covered == 0 else float("inf")
    return struct.unpack("f", struct.pack("f", covered / file_size))[0]


def wsync(raw_signature: bytes, target: bytes):
    """The result tuple wsync gives for this signature text and target."""
    size, last, num, file_size, weak, strong = read_signature(raw_signature)
    # The candidates for a window are the blocks whose weak sum is the
    # window's, tried from the lowest up.
    blocks_of = collections.defaultdict(list)  # weak sum -> its blocks, ascending
    for k in range(num):
        blocks_of[weak[k]].append(k)
    matches = []
    covered = 0
    if target:
        position, next_block, switched = 0, 0, False
        while position < len(target):
            window = size
            if next_block == ((num - 1) & 0xFFFFFFFF) and not switched:
                window, switched = last, True
            if position + window > len(target):
                break
            data = target[position:position + window]
            w = weak_sum(data)
            digest = None
            found = None
            for k in blocks_of.get(w, ()):
                if k < next_block:
                    continue
                if digest is None:
                    digest = md4_hex(data).encode()
                if digest == strong[k]:
                    found = k
                    break
            if found is not None:
                matches.append((found, position))
                covered += window
                next_block = found + 1
                position += window
            else:
                position += 1
    return _ratio(covered, file_size), tuple(matches), (file_size, size, last)


def wsync_any(raw_signature: bytes, target: bytes):
    """The result tuple of wsync(..., order="any"): every block the target
    holds, once, at the lowest offset where the window of its own size (the
    last block's LastBlockSize when that differs from BlockSize, every other
    block's BlockSize) has its weak sum and digest, matches overlapping or
    not; listed by offset, then block.  Walked here position by position
    from 0 up, the full window against every block not yet found but a last
    block of its own size, and that block's own window while it is not yet
    found, moving one byte at a time, matched or not."""
    size, last, num, file_size, weak, strong = read_signature(raw_signature)
    last_apart = num > 0 and last != size
    blocks_of = collections.defaultdict(list)  # weak sum -> its blocks, ascending
    for k in range(num):
        blocks_of[weak[k]].append(k)
    found = [False] * num
    left = num
    matches = []
    covered = 0
    position = 0
    while position < len(target) and left > 0:
        full_fits = position + size <= len(target)
        last_fits = last_apart and not found[num - 1] and position + last <= len(target)
        if not full_fits and not last_fits:
            break
        candidates = []
        if full_fits:
            data = target[position:position + size]
            digest = None
            for k in blocks_of.get(weak_sum(data), ()):
                if found[k] or (last_apart and k == num - 1):
                    continue
                if digest is None:
                    digest = md4_hex(data).encode()
                if strong[k] == digest:
                    candidates.append((k, size))
        if last_fits:
            data = target[position:position + last]
            if weak[num - 1] == weak_sum(data) and strong[num - 1] == md4_hex(data).encode():
                candidates.append((num - 1, last))
        for k, window in candidates:
            found[k] = True
            left -= 1
            matches.append((k, position))
            covered += window
        position += 1
    return _ratio(covered, file_size), tuple(matches), (file_size, size, last)


def missing_ranges(raw_signature: bytes, matches):
    """[start, end) ranges of the described file that no matched block covers,
    merged: byte by byte, so only for small FileSize.  Block k spans
    [k * BlockSize, k * BlockSize + its size), the last block's size being
    LastBlockSize; bytes past FileSize do not count."""
    size, last, num, file_size, _, _ = read_signature(raw_signature)
    covered = [False] * max(file_size, 0)
    for block, _ in matches:
        length = last if block == num - 1 else size
        for i in range(block * size, min(block * size + length, len(covered))):
            covered[i] = True
    ranges = []
    for i, held in enumerate(covered):
        if held:
            continue
        if ranges and ranges[-1][1] == i:
            ranges[-1][1] = i + 1
        else:
            ranges.append([i, i + 1])
    return ranges
