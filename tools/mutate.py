#!/usr/bin/env python3
"""Puts small faults into a scratch copy of the project, one at a time, and
says which of the fast suites catches each.

A fault is a piece of text in one file and what to put there instead.  For
each fault the copy is built (incrementally) and the C++ core tests run;
with --python the module is installed into a virtualenv and the Python tests
run too, with --fuzz SECONDS the scan fuzzer runs as well.  The table at the
end gives, per fault, the suites and tests that failed, or SURVIVED, or why
the fault could not be tried:

  does not apply   its text is no longer in the file (the code was rewritten:
                   update the entry), or is there more than once
  does not build   the replacement does not compile (fix the entry)
  not run here     it sits in code this processor cannot run (AVX-512), or
                   only the Python tests can catch it and --python is not given

A surviving fault means a missing test, or a change that alters nothing
observable; entries known to be such carry their argument ("equivalent")
and are listed apart.  Not part of CI: run it before closing work that
changes the scan, the reader or a kernel.

  tools/mutate.py                      all faults, core tests
  tools/mutate.py --only roll          faults whose name contains "roll"
  tools/mutate.py --list               the faults, and whether each applies
  tools/mutate.py --python /tmp/venv   the Python tests as well
  tools/mutate.py --fuzz 30            the scan fuzzer as well, 30 s a fault
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Fault:
    def __init__(self, name, path, find, replace, occurrence=None, needs=None, equivalent=None, python=False):
        self.name = name
        self.path = path
        self.find = find
        self.replace = replace
        self.occurrence = occurrence  # which one, from 0, when the text is there more than once
        self.needs = needs            # the vector level the code runs at, when this processor may lack it ("avx512")
        self.equivalent = equivalent  # why surviving is expected, when it is
        self.python = python          # only the Python tests reach it (the module, the command)


SCAN = "src/match/slide_scan.cpp"
ANY = "src/match/any_order_scan.cpp"
READER = "src/signature/reader.cpp"
READER_H = "src/signature/reader.h"
FETCH = "src/patch/range_requests.cpp"
FAULTS = [
    # The scan's rules and shortcuts.
    Fault("repeated-block fast path without its previous-digest check", SCAN,
          "if (previous.block + 1 == next_block && digest_equal(previous.digest, digest) &&",
          "if (previous.block + 1 == next_block &&"),
    Fault("the scan stops at the end of every stretch", SCAN,
          "    if (scan.stretch.complete) scan.cursor.finished = true;",
          "    scan.cursor.finished = true;"),
    Fault("the roll byte not kept at a stretch end", SCAN,
          "const uint64_t reserve = scan.stretch.complete ? step : step + 1;",
          "const uint64_t reserve = step;"),
    Fault("the bytes kept for the next stretch start one late", "src/match/scan_parts.cpp",
          "const size_t dropped = size_t(keep - target.base);",
          "const size_t dropped = size_t(keep - target.base) + (target.held > size_t(keep - target.base));"),
    Fault("the last block's window tried everywhere", SCAN,
          "return !scan.cursor.last_window_tried && scan.cursor.next_block == scan.rules.block_num - 1;",
          "return scan.cursor.next_block == scan.rules.block_num - 1;"),
    Fault("look-ahead past the last-block rule", SCAN,
          "if (k > 0 && last_window_due(scan)) break;",
          ";"),
    Fault("a wrong lane after a look-ahead miss", SCAN,
          "approach.sums = sums[k];",
          "approach.sums = sums[0];"),
    Fault("the last_block prune one too eager", SCAN,
          "sum->last_block < scan.cursor.next_block) return nullptr;",
          "sum->last_block <= scan.cursor.next_block) return nullptr;"),
    Fault("repeats reach back past a match's jump into windows never examined", SCAN,
          "    scan.repeats.since = position + size;\n", ""),
    Fault("repeats reach back past the last block's window, a window of another size", SCAN,
          "if (!try_window(scan, cursor.position, last_size, weak)) scan.repeats.since = cursor.position + 1;\n"
          "    cursor.position = scan.repeats.since;",
          "if (!try_window(scan, cursor.position, last_size, weak)) ++cursor.position;\n"
          "    else cursor.position = scan.repeats.since;"),
    Fault("a match in a run jumps one byte instead of the window", SCAN,
          "scan.cursor.position = entry.position + size;",
          "scan.cursor.position = entry.position + 1;"),
    Fault("covered bytes count BlockSize for the last block's window", SCAN,
          "report_match(*scan.report, block, position, size);",
          "report_match(*scan.report, block, position, scan.rules.size);"),
    Fault("the next-block shortcut takes the block on its weak sum alone", SCAN,
          "        if (digest_equal(digest, block_digest(*scan.rules.signature, next))) {",
          "        if (true) {"),
    Fault("the next-block shortcut ignores an uncomparable stored digest", SCAN,
          "signature.weak_hashes[next] == weak && digest_comparable(signature, next);",
          "signature.weak_hashes[next] == weak;"),
    Fault("a batch's hits all take the first hit's digest", SCAN,
          "entry.by_worker ? entry.digest : batch.lanes[0].digests[entry.lane])) {",
          "entry.by_worker ? entry.digest : batch.lanes[0].digests[0])) {"),
    Fault("the failed windows' table forgets its entries when it grows", "src/match/scan_parts.cpp",
          "        if (old[i].h1 != 0) put_failed(failed, {old[i].h1 & ~(uint64_t(1) << 63), old[i].h2}, old[i].position);\n",
          ""),
    Fault("the failed windows' table grows past the target's share", "src/match/scan_parts.cpp",
          "resize_failed(failed, std::min(failed.wanted_sets, 4 * failed.sets));",
          "resize_failed(failed, 4 * failed.sets);",
          equivalent="a larger table only remembers more; the share bounds memory, which no test measures at this size"),
    Fault("the second filter's pass over a run clears every candidate", "src/match/scan_parts.h",
          "if (!index_second_filter_passes(index, weak[i])) kept ^= lowest;", "kept ^= lowest;"),
    Fault("an identity made from the bytes leaves out its last group of eight", "src/match/scan_parts.cpp",
          "for (uint32_t i = 0; i + 8 <= n - t; i += 8, c += 8) {", "for (uint32_t i = 0; i + 16 <= n - t; i += 8, c += 8) {"),
    Fault("an identity rolled on however far the last one is", "src/match/scan_parts.h",
          "p - at <= failed.size / 8 && at >= stretch.base;", "p - at < failed.size && at >= stretch.base;",
          equivalent="rolled or made from the bytes, an identity has the same value: only its cost changes"),
    Fault("the increasing order's runs stay long after a match", SCAN,
          "    scan.approach.run_length = kRunPositions;\n", "",
          equivalent="a run's length changes only which sums are made ahead and how digests are batched"),
    Fault("a costly target's segments never cut finer than the default", "src/match/scan_driver.h",
          "while (share / 2 >= kLeastCostlySegment && left / share < 4 * uint64_t(most)) share /= 2;", ""),
    Fault("a short target whose digests cost much keeps them all on the calling thread", "src/match/scan_driver.h",
          "workers = unsigned(std::min<uint64_t>(most, left / share));", "workers = 0;"),
    Fault("a worker digests each hit's window one byte late", "src/match/scan_segments.cpp",
          "batch.windows[batch.count] = at + o;",
          "batch.windows[batch.count] = at + o + 1;", occurrence=1),
    Fault("a worker digests the first hit of each weak sum one byte late", "src/match/scan_segments.cpp",
          "batch.windows[batch.count] = at + o;",
          "batch.windows[batch.count] = at + o + 1;", occurrence=0),
    Fault("a worker marks every hit it digests as no block", "src/match/scan_segments.cpp",
          "fails[hit[i]] = matches_no_block(index, hits[hit[i]].weak, digests[i], kept[i]);",
          "fails[hit[i]] = 1;"),
    Fault("a finding of no block made from the table's digest of another window", "src/match/scan_segments.cpp",
          "fails[i] = matches_no_block(index, hit.weak, digest, kept);",
          "fails[i] = matches_no_block(index, hit.weak + 1, digest, kept);"),
    Fault("a kept digest names its weak sum's first entry, not its digest's first", "src/match/scan_segments.cpp",
          "kept->entry = found ? entry : kNoEntry;", "kept->entry = found ? sum->first : kNoEntry;"),
    Fault("a kept digest's blocks end at its first entry", "src/match/scan_segments.cpp",
          "kept->entries_end = sum != nullptr ? sum->first + sum->count : 0;",
          "kept->entries_end = found ? entry + 1 : 0;"),
    Fault("any order takes a worker for every sixteen segments left, as the increasing order", "src/match/scan_driver.h",
          "every_position ? kSummingSegmentsPerWorker : kSegmentsPerWorker", "kSegmentsPerWorker"),
    Fault("the walk passes by no hit on workers' findings (only slower)", "src/match/scan_segments.h",
          "    return run.fails != nullptr && run.fails[run.hits - run.hits_first] != 0;",
          "    return false;"),
    Fault("the look-ahead takes an aligned window at any position of its segment", "src/match/scan_segments.cpp",
          "if (position != aligned.first + m * size || m >= aligned.count) return nullptr;",
          "if (m >= aligned.count) return nullptr;"),
    Fault("aligned windows made one byte past the phase of the last match", "src/match/scan_segments.cpp",
          "out.first = sums.first + (phase + size - sums.first % size) % size;",
          "out.first = sums.first + (phase + size - sums.first % size) % size + 1;",
          equivalent="windows at another phase are never asked for: the look-ahead makes its own, only slower"),
    Fault("a worker's shared digest taken for any window of the set", "src/match/scan_segments.cpp",
          "if (h1 != identity.h1 || h2 != identity.h2) break;",
          "if (h1 != identity.h1 && h2 != identity.h2 && false) break;"),
    Fault("a worker's next run starts from the last run's sums", "src/match/scan_segments.cpp",
          "if (offset + count < n) weak_sum_exact_roll(at + offset + count - 1, size, sums);",
          "if (offset + count < n && kind != kFullKind) weak_sum_exact_roll(at + offset + count - 1, size, sums);"),
    Fault("a worker's next run of last-block windows starts from the last run's sums",
          "src/match/scan_segments.cpp",
          "if (offset + count < n) weak_sum_exact_roll(at + offset + count - 1, size, sums);",
          "if (offset + count < n && kind == kFullKind) weak_sum_exact_roll(at + offset + count - 1, size, sums);"),
    Fault("a segment reads one byte too few ahead for the roll: workers' sums never used",
          "src/match/scan_segments.cpp",
          "ring.ahead = uint64_t(std::max<uint32_t>({kinds.kind[0].size, kinds.kind[1].size, 1}));",
          "ring.ahead = uint64_t(std::max<uint32_t>({kinds.kind[0].size, kinds.kind[1].size, 1})) - 1;"),
    Fault("a worker remembers the index's answer for the wrong sum", "src/match/scan_segments.cpp",
          "if (memo.state[slot] != 0 && memo.weak[slot] == w) return memo.state[slot] == 2;",
          "if (memo.state[slot] != 0) return memo.state[slot] == 2;"),
    Fault("the calling thread, computing a segment as a worker would, never asks its control",
          "src/match/scan_segments.cpp",
          "    if (calling.control != nullptr && !calling.stopped && !run_keeps_going(calling.control)) calling.stopped = true;\n",
          ""),
    Fault("a stop the calling thread heard while computing a segment is not passed on", "src/match/scan_segments.cpp",
          "                if (ring.helper->calling.stopped) return {FileReadStatus::interrupted, 0};\n", ""),
    Fault("any order never takes one worker alone", "src/match/scan_driver.h",
          "if (most < (every_position ? 1 : 2) ||", "if (most < 2 ||"),
    Fault("the one-weak-sum kernel moves its exact first sum by the step's last change alone",
          "src/match/window_sums_lanes.h",
          "exact = L::add(exact, L::broadcast_last(d_sum));", "exact = L::add(exact, L::broadcast_last(d));"),
    Fault("the one-weak-sum kernel settles its first sum one high", "src/match/window_sums_lanes.h",
          "settled.a = L::last_lane(exact);", "settled.a = L::last_lane(exact) + 1;"),
    Fault("a batch not emptied after its windows failed", SCAN,
          "    batch.clear();\n    return RunEnd::missed;",
          "    return RunEnd::missed;"),
    Fault("the hits left at a run's end are never tried", SCAN,
          "    const RunEnd end = try_batch(scan, batch);\n    if (end != RunEnd::missed) return end;\n    cursor.position",
          "    cursor.position"),
    Fault("the look-ahead never shrinks after a miss", SCAN,
          "            approach.look_ahead = 1;\n",
          "",
          equivalent="how far to look ahead only decides how many windows are summed and digested "
                     "at once; each is still tried in order and the first miss ends the batch"),
    Fault("the digest search skips block next_block itself", "src/match/weak_sum_index.cpp",
          "return order < 0 || (order == 0 && entry.block < next_block);",
          "return order < 0 || (order == 0 && entry.block <= next_block);"),
    # The scan in any order.
    Fault("any order: the last block also taken by a full window", ANY,
          "        wanted.taken[entry] = 1;\n        --wanted.left",
          "        --wanted.left"),
    Fault("any order: one last-block window too many skipped after a run of repeats", ANY,
          "last_from = uint32_t(last.repeats.run_end - last.size - first) + 1;",
          "last_from = uint32_t(last.repeats.run_end - last.size - first) + 2;"),
    Fault("any order: a batch not emptied once its positions were visited", ANY,
          "    batch.clear();\n    return RunEnd::walked;",
          "    return RunEnd::walked;"),
    Fault("any order: the positions left in a run's batch are never visited", ANY,
          "    const RunEnd end = try_batch(scan);\n    if (end != RunEnd::walked) return end;\n    scan.position",
          "    scan.position"),
    Fault("any order: a batch's full windows all take the first lane's digest", ANY,
          "entry.full.digest = &batch.lanes[0].digests[entry.full_lane];",
          "entry.full.digest = &batch.lanes[0].digests[0];"),
    Fault("any order: a batch's last-block windows take the full windows' digests", ANY,
          "&batch.lanes[1].digests[entry.last_lane] : nullptr;",
          "&batch.lanes[0].digests[entry.last_lane] : nullptr;"),
    Fault("any order: the roll byte not kept at a stretch end", ANY,
          "const uint64_t reserve = uint64_t(size) + (scan.stretch.complete ? 0 : 1);",
          "const uint64_t reserve = uint64_t(size);"),
    Fault("any order: the per-sum count of blocks left never falls", ANY,
          "                    --wanted.left[s];\n", "",
          equivalent="the count only spares digests of windows whose weak sum has nothing left; "
                     "the marks per entry still decide what is found"),
    Fault("the index forgets the highest block of a weak sum", "src/match/weak_sum_index.cpp",
          "const uint32_t last_block = index.entries.back().block;",
          "const uint32_t last_block = index.entries[first].block;"),
    Fault("a weak sum's blocks left in block order, not by digest", "src/match/weak_sum_index.cpp",
          "            std::sort(run, run + count, entry_less);\n", ""),
    Fault("the index's radix sort takes a wrong digit in its last pass", "src/match/weak_sum_index.cpp",
          "constexpr uint32_t kRadixShift[3] = {32, 43, 54};",
          "constexpr uint32_t kRadixShift[3] = {32, 43, 53};"),
    Fault("the index orders and finds digests by their first half only", "src/match/weak_sum_index.cpp",
          "    if (x.second != y.second) return x.second < y.second ? -1 : 1;\n", ""),
    # The bytes a period back: looked for no further than they are kept.
    Fault("repeats looked for further back than the bytes kept", "src/match/scan_parts.cpp",
          "p - earlier.position > kMaxPeriod)", "p - earlier.position > 2 * kMaxPeriod)"),
    Fault("fewer bytes kept before the position than repeats look back", "src/match/scan_parts.cpp",
          "position - std::min<uint64_t>(position, look_back));",
          "position - std::min<uint64_t>(position, kMaxPeriod / 2));"),
    # Reading the signature.
    Fault("pieces of 70 characters instead of 69", READER_H,
          "constexpr size_t kLineBufferSize = 70;", "constexpr size_t kLineBufferSize = 71;"),
    Fault("the CR of a CR LF kept", READER,
          "if (c != '\\n' && !put(parser, '\\r')) return false;",
          "if (!put(parser, '\\r')) return false;"),
    Fault("headers compared without their LF", READER,
          "if (std::strcmp(piece, header.text) == 0) {",
          "if (std::strncmp(piece, header.text, std::strlen(header.text) - 1) == 0) {"),
    Fault("the sizes saturate at 64 bits, not 32", READER,
          "out.block_size = uint16_t(uint32_t(convert_32(piece)));",
          "out.block_size = uint16_t(uint64_t(convert_64(piece)));"),
    Fault("uppercase hex digits read as digits", READER,
          "c >= 'a' && c <= 'f' ? uint16_t(c - 'a' + 10) : kNotHex;",
          "c >= 'a' && c <= 'f' ? uint16_t(c - 'a' + 10) : c >= 'A' && c <= 'F' ? uint16_t(c - 'A' + 10) : kNotHex;"),
    Fault("a digest text with a character not a digit read as comparable", READER,
          "comparable = (seen & kNotHex) == 0;", "comparable = true;"),
    Fault("the byte order mark's last byte wrong", READER,
          "const uint8_t kByteOrderMark[3] = {0xEF, 0xBB, 0xBF};",
          "const uint8_t kByteOrderMark[3] = {0xEF, 0xBB, 0xBE};"),
    Fault("room for the blocks sized by the claimed count", READER,
          "parser.packed_weak.reserve(size_t(std::min(kMostPacked * cap, rest / 2)));",
          "parser.packed_weak.reserve(size_t(kMostPacked * cap));"),
    Fault("a packed weak sum loses a bit of every byte", READER,
          "zigzag |= uint32_t(byte & 0x7F) << shift;",
          "zigzag |= uint32_t(byte & 0x3F) << shift;"),
    Fault("a digest's place counts its own block", READER_H,
          "const uint64_t below = (uint64_t(1) << (k & 63)) - 1;",
          "const uint64_t below = (uint64_t(2) << (k & 63)) - 1;"),
    # Reading the target.
    Fault("a partial read taken as end of file", "src/fileio/read_file.cpp",
          "        got += uint64_t(n);\n",
          "        got += uint64_t(n);\n        if (uint64_t(n) < chunk) break;\n"),
    Fault("a pipe taken for a regular file", "src/fileio/read_file.cpp",
          "file.regular = is_regular(record);",
          "file.regular = true;", occurrence=0),
    Fault("an interrupted read not retried", "src/fileio/read_file.cpp",
          "            if (errno != EINTR) return os_failure(errno);\n            if (!run_keeps_going(control, true)) return interrupted();\n            continue;",
          "            return os_failure(errno);"),
    Fault("an interrupted read does not ask whether to stop", "src/fileio/read_file.cpp",
          "            if (errno != EINTR) return os_failure(errno);\n            if (!run_keeps_going(control, true)) return interrupted();\n            continue;",
          "            if (errno != EINTR) return os_failure(errno);\n            continue;"),
    Fault("an interrupted read's question does not say it is about to block", "src/fileio/read_file.cpp",
          "            if (!run_keeps_going(control, true)) return interrupted();\n            continue;",
          "            if (!run_keeps_going(control, false)) return interrupted();\n            continue;"),
    Fault("the collector paused for a long result is never enabled again", "src/module/pellorin_module.cpp",
          'PyObject* enabled = PyObject_CallMethod(gc_, "enable", nullptr);',
          'PyObject* enabled = PyObject_CallMethod(gc_, "isenabled", nullptr);', python=True),
    Fault("a question about to block waits out the interval like any other", "src/module/pellorin_module.cpp",
          "if (!about_to_block && asked < watch.next_check) return true;",
          "if (asked < watch.next_check) return true;", python=True),
    Fault("the SIGINT tests' child keeps a SIGINT its parent ignored", "tests/python/test_citizen.py",
          "signal.signal(signal.SIGINT, signal.default_int_handler)\nmodes, ",
          "modes, ", python=True),
    # Fetching over single requests.
    Fault("bytes that came do not reset the count of failed requests", FETCH,
          "        if (progress > 0) failures = 0;\n", ""),
    Fault("a refusal of several ranges drops to one range a request at once", FETCH,
          "server.max_ranges = unsigned(asked.size() / 2);", "server.max_ranges = 1;", occurrence=0),
    Fault("a lasting failure of the transport is tried again", FETCH,
          "case RequestFailure::lasting: return failed(a.problem);", "case RequestFailure::lasting: break;"),
    # The command line.
    Fault("a signature -o that fails after its temporary was made leaves it", "src/fileio/replacement_file.cpp",
          "ReplacementFile::~ReplacementFile() { discard_replacement(*this); }",
          "ReplacementFile::~ReplacementFile() {}", python=True),
    Fault("-o with an empty name read FILE before failing", "src/cli/main.cpp",
          '                if (value.empty()) return usage_error("-o needs a file name (- for standard output)");\n',
          "", python=True),
    Fault("out of memory reported as a file error", "src/match/wsync_run.cpp",
          "    } catch (const std::bad_alloc&) {\n        outcome.status = WsyncStatus::out_of_memory;",
          "    } catch (const std::bad_alloc&) {\n        outcome.status = WsyncStatus::file_error;"),
    # Checksums.
    Fault("the reference roll forgets the initial 1 of s1", "tests/cpp/checksum_reference.cpp",
          "const int32_t b = residue(int32_t(s2) - int32_t(size) * leaving + a - 1);",
          "const int32_t b = residue(int32_t(s2) - int32_t(size) * leaving + a);"),
    Fault("the reference roll leaves a negative residue negative", "tests/cpp/checksum_reference.cpp",
          "return (value % int32_t(kAdlerMod) + int32_t(kAdlerMod)) % int32_t(kAdlerMod);",
          "return value % int32_t(kAdlerMod);"),
    Fault("the four-byte step drops the last byte's weight", "src/checksum/weak_sum.cpp",
          "b += 4 * a + 4 * x0 + 3 * x1 + 2 * x2 + x3;",
          "b += 4 * a + 4 * x0 + 3 * x1 + 2 * x2;"),
    Fault("the exact-sum roll forgets the initial 1", "src/checksum/weak_sum.h",
          "sums.b += sums.a - 1 - int64_t(size) * leaving;",
          "sums.b += sums.a - int64_t(size) * leaving;"),
    Fault("an MD4 round constant off by one", "src/checksum/md4_lanes.h",
          "0x6ed9eba1u", "0x6ed9eba2u"),
    Fault("digests compared on their first half only", "src/checksum/md4.h",
          "return ((x.first ^ y.first) | (x.second ^ y.second)) == 0;", "return (x.first ^ y.first) == 0;"),
    Fault("MD4 padding moves to the next block one byte early", "src/checksum/md4_lanes.h",
          "const uint32_t tail_blocks = used < 56 ? 1 : 2;", "const uint32_t tail_blocks = used < 55 ? 1 : 2;"),
    Fault("MD4's second padding block repeats the first", "src/checksum/md4_lanes.h",
          "x[i] = L::splat(md4_load_le32(padding + 64 * shared + 4 * i));",
          "x[i] = L::splat(md4_load_le32(padding + 4 * i));"),
    Fault("the ternary-logic path's choice function has the wrong truth table", "src/checksum/md4_lanes.h",
          "L::template ternary<0xca>(x, y, z)", "L::template ternary<0xe2>(x, y, z)"),
    Fault("the hex text in uppercase", "src/checksum/md4.cpp",
          'static const char kDigits[] = "0123456789abcdef";',
          'static const char kDigits[] = "0123456789ABCDEF";'),
    Fault("md4_digest_many digests the first range for all", "src/checksum/md4_multi.cpp",
          "lanes[i] = data[first + (i < in_group ? i : 0)];", "lanes[i] = data[first];"),
    # Kernels and their dispatch.
    Fault("the AVX2 level sums single windows with the portable loop", "src/checksum/kernels.cpp",
          "{window_sums_avx2, window_sums_equal_avx2, weak_sum_exact_avx2,",
          "{window_sums_avx2, window_sums_equal_avx2, weak_sum_exact_scalar,",
          equivalent="both loops give the same exact sums; only the speed differs"),
    Fault("the window-sum dispatch leaves old candidate bits", "src/match/window_sums.cpp",
          "std::memset(candidates, 0, sizeof(uint64_t) * ((count + 63) / 64));",
          ";"),
    Fault("the portable window loop sets the wrong candidate bit", "src/match/window_sums.cpp",
          "bits |= uint64_t(weak_filter_passes(words, shift, weak[j])) << (j & 63);",
          "bits |= uint64_t(weak_filter_passes(words, shift, weak[j])) << (j & 31);"),
    Fault("the AVX2 window kernel carries the wrong lane into the upper half", "src/match/window_sums_avx2.cpp",
          "_mm256_setr_epi32(0, 0, 0, 0, 3, 3, 3, 3)", "_mm256_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2)"),
    Fault("the AVX2 exact sum weighs the tail one low", "src/checksum/weak_sum_avx2.cpp",
          "b += int64_t(size - i) * window[i];", "b += int64_t(size - i - 1) * window[i];"),
    Fault("the AVX-512 window kernel's next step starts from the wrong lane", "src/match/window_sums_avx512.cpp",
          "return uint32_t(_mm_extract_epi32(_mm512_extracti32x4_epi32(v, 3), 3));",
          "return uint32_t(_mm_extract_epi32(_mm512_extracti32x4_epi32(v, 3), 2));",
          needs="avx512"),
    Fault("the vector kernels' reduction leaves 65521 unreduced", "src/match/window_sums_lanes.h",
          "return L::min_unsigned(t, L::sub(t, L::splat(kAdlerMod)));",
          "return L::min_unsigned(t, L::sub(t, L::splat(kAdlerMod + 1)));"),
    Fault("the vector kernels leave a small first sum unlifted", "src/match/window_sums_lanes.h",
          "L::splat(alpha < kFirstSpread ? alpha + kAdlerMod : alpha)", "L::splat(alpha)"),
    Fault("the vector kernels leave the second sum unlifted", "src/match/window_sums_lanes.h",
          "const V b_lanes = L::add(L::splat(beta + kSecondLift), g_sum);",
          "const V b_lanes = L::add(L::splat(beta), g_sum);"),
    Fault("the vector kernels' lanes forget j times the first sum", "src/match/window_sums_lanes.h",
          "L::splat(alpha - 1)", "L::splat(0u - 1)", occurrence=0),
    Fault("the vector kernels' next step forgets the step's second sums", "src/match/window_sums_lanes.h",
          "beta = (beta + kSecondLift + L::last_lane(g_sum)) % kAdlerMod;",
          "beta = (beta + kSecondLift) % kAdlerMod;"),
    Fault("the vector kernels' next step's first sum one too high", "src/match/window_sums_lanes.h",
          "a += int32_t(L::last_lane(d_sum));", "a += int32_t(L::last_lane(d_sum)) + 1;"),
    Fault("the filter's lane form tests three of its four bytes", "src/match/weak_filter.h",
          "return L::equal_mask(L::bit_and(word, bits), bits);",
          "return L::equal_mask(L::bit_and(word, L::bit_and(bits, L::splat(0xffffffu))), "
          "L::bit_and(bits, L::splat(0xffffffu)));"),
    Fault("the filter's scalar form puts its upper pair of bits a byte too low", "src/match/weak_filter.h",
          "| uint32_t(kFilterPairBits.bits[(pairs >> 16) & 63]) << 16;",
          "| uint32_t(kFilterPairBits.bits[(pairs >> 16) & 63]) << 8;"),
    Fault("the sixteen-lane transpose takes the wrong 128-bit lanes", "src/checksum/transpose16.h",
          "r[8 + i] = X::template shuffle_groups<0x88>(high01, high23);",
          "r[8 + i] = X::template shuffle_groups<0x22>(high01, high23);"),
    Fault("the AVX-512 MD4's 64-bit unpack takes its operands swapped", "src/checksum/md4_avx512.cpp",
          "return _mm512_unpacklo_epi64(a, b);", "return _mm512_unpacklo_epi64(b, a);", needs="avx512"),
    Fault("the many-digest path hands out the first lane for all", "src/checksum/md4_multi.cpp",
          "for (uint32_t i = 0; i < in_group; ++i) out[first + i] = digests[i];",
          "for (uint32_t i = 0; i < in_group; ++i) out[first + i] = digests[0];"),
    Fault("the many-digest path's stragglers digest the first range", "src/checksum/md4_multi.cpp",
          "for (; first < count; ++first) out[first] = md4_digest(data[first], size);",
          "for (; first < count; ++first) out[first] = md4_digest(data[0], size);"),
    Fault("a costly target cut finer forgets the look-back of its first segments", "src/match/scan_driver.h",
          "            target.look_back_segment = segment;\n", "",
          equivalent="the look-back decides how far back the walk's repeats reach, not what is found: "
                     "only the speed of a long period at many threads differs (bench.py --repeats)"),
    Fault("a pair of chains loads its upper lanes from the lower rows", "src/checksum/md4_lanes.h",
          "One::load_block(high, rows + One::lanes, offset);", "One::load_block(high, rows, offset);"),
    Fault("a pair of chains stores its upper lanes over the lower", "src/checksum/md4_lanes.h",
          "One::store(p + One::lanes, v.high);", "One::store(p, v.high);"),
    Fault("AVX2's narrower MD4 call is the sixteen-lane one", "src/checksum/kernels.cpp",
          "md4_digest_16_avx2, 16, 3, md4_digest_8_avx2, 8}", "md4_digest_16_avx2, 16, 3, md4_digest_16_avx2, 8}",
          needs="avx2"),
    Fault("AVX-512's narrower MD4 call is the thirty-two-lane one", "src/checksum/kernels.cpp",
          "     md4_digest_16_avx512, 16},", "     md4_digest_32_avx512, 16},", needs="avx512"),
    Fault("the look-ahead after a match grows past sixteen windows", "src/match/slide_scan.cpp",
          "constexpr uint32_t kLookAheadMost = 16;", "constexpr uint32_t kLookAheadMost = 32;",
          equivalent="how many windows past a match are made at once changes the cost, not what is found"),
    Fault("the narrower MD4 call never taken", "src/checksum/md4_multi.cpp",
          "const bool narrow = count - first <= kernel.md4_narrow_lanes;", "const bool narrow = false;",
          equivalent="the wide call gives the same digests for any group; only the cost of small groups differs"),
    Fault("any order identifies no window before its digest where its sum failed before",
          "src/match/any_order_scan.cpp",
          "(scan.wanted.failed[size_t(full_sum - index.sums.data())] != 0 ||",
          "(false ||"),
    Fault("the AVX-512 MD4 rotates the wrong way", "src/checksum/md4_avx512.cpp",
          "return _mm512_rol_epi32(v, s);", "return _mm512_ror_epi32(v, s);", needs="avx512"),
]


def levels_not_run(command):
    """{level: reason} for the vector levels the built command says this
    processor cannot run (its --version lists them: the core's decision)."""
    version = subprocess.run([command, "--version"], stdout=subprocess.PIPE, check=True).stdout.decode()
    missing = {}
    for line in version.splitlines():
        if line.startswith("vector levels not run:"):
            for part in line.split(":", 1)[1].split(";"):
                name, reason = part.strip().split(": ", 1)
                missing[name] = reason
    return missing


def run(command, cwd, log, timeout=None, env=None):
    """Runs a command, appending its output to `log`; returns (exit status, output)."""
    started = time.time()
    try:
        done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=timeout, env=env)
        output = done.stdout.decode(errors="replace")
        status = done.returncode
    except subprocess.TimeoutExpired as expired:
        output = (expired.stdout or b"").decode(errors="replace") + "\n(timed out)\n"
        status = -1
    with open(log, "a") as f:
        f.write("$ %s  (%.1f s)\n%s\n" % (" ".join(command), time.time() - started, output))
    return status, output


def copy_project(scratch):
    listed = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=ROOT,
                            stdout=subprocess.PIPE, check=True).stdout.decode().split("\0")
    for relative in listed:
        if not relative or relative.startswith("build/"):
            continue
        source = os.path.join(ROOT, relative)
        if not os.path.isfile(source):
            continue
        target = os.path.join(scratch, relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target)


def locate(text, fault):
    """The offset where the fault goes, or the reason it does not apply."""
    count = text.count(fault.find)
    if count == 0:
        return None, "does not apply: text not found"
    if fault.occurrence is None:
        if count > 1:
            return None, "does not apply: text found %d times" % count
        return text.index(fault.find), None
    at = -1
    for _ in range(fault.occurrence + 1):
        at = text.find(fault.find, at + 1)
        if at < 0:
            return None, "does not apply: text found %d times" % count
    return at, None


def failed_ctest_names(output):
    """The tests CTest lists as failed (skipped ones are listed apart, before)."""
    if "The following tests FAILED:" not in output:
        return []
    listed = output.split("The following tests FAILED:", 1)[1]
    # Names may hold spaces and parentheses (a parametrised test's values):
    # everything up to the last "(Status)" on the line.
    return re.findall(r"^\s*\d+ - (.+) \([A-Za-z_ ]+\)[^()]*$", listed, re.M)


def summarize(names, most=3):
    names = list(dict.fromkeys(names))
    text = ", ".join(names[:most])
    if len(names) > most:
        text += " and %d more" % (len(names) - most)
    return text


class Suites:
    def __init__(self, scratch, args, log):
        self.scratch = scratch
        self.args = args
        self.log = log
        self.build = os.path.join(scratch, "build", "mutate")
        self.fuzz_build = os.path.join(scratch, "build", "mutate-fuzz")

    def configure(self):
        status, output = run(["cmake", "-S", ".", "-B", self.build, "-G", "Ninja", "-DPELLORIN_BUILD_TESTS=ON",
                              "-DPELLORIN_BUILD_MODULE=OFF", "-DCMAKE_BUILD_TYPE=Release"], self.scratch, self.log)
        if status != 0:
            sys.exit("cmake failed; see " + self.log)
        if self.args.fuzz:
            env = dict(os.environ, CC="clang", CXX="clang++")
            status, _ = run(["cmake", "-S", ".", "-B", self.fuzz_build, "-G", "Ninja", "-DPELLORIN_BUILD_FUZZERS=ON",
                             "-DPELLORIN_BUILD_MODULE=OFF", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                            self.scratch, self.log, env=env)
            if status != 0:
                sys.exit("cmake for the fuzzers failed; see " + self.log)

    def build_all(self):
        status, _ = run(["cmake", "--build", self.build, "--parallel", str(self.args.jobs)], self.scratch, self.log)
        if status != 0:
            return False
        if self.args.fuzz:
            status, _ = run(["cmake", "--build", self.fuzz_build, "--parallel", str(self.args.jobs), "--target",
                             "fuzz_scan"], self.scratch, self.log)
        return status == 0

    def run(self):
        """The suites that failed, each with the tests that failed in it."""
        caught = []
        status, output = run(["ctest", "--test-dir", self.build, "--parallel", str(self.args.jobs), "--timeout",
                              "300"], self.scratch, self.log, timeout=1800)
        if status != 0:
            caught.append("core: " + (summarize(failed_ctest_names(output)) or "ctest failed"))
        if self.args.python:
            pip = os.path.join(self.args.python, "bin", "pip")
            python = os.path.join(self.args.python, "bin", "python")
            status, _ = run([pip, "install", "-q", "--disable-pip-version-check", "."], self.scratch, self.log)
            if status != 0:
                caught.append("python: install failed")
            else:
                status, output = run([python, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", "tests/python"],
                                     self.scratch, self.log, timeout=1800)
                if status != 0:
                    failed = re.findall(r"^FAILED (.+?)(?: - .*)?$", output, re.M)  # ids may hold spaces
                    caught.append("python: " + (summarize(failed) or "pytest failed"))
        if self.args.fuzz:
            corpus = tempfile.mkdtemp(prefix="corpus-", dir=self.scratch)
            status, output = run([os.path.join(self.fuzz_build, "fuzz_scan"), "-max_total_time=%d" % self.args.fuzz,
                                  "-max_len=4096", "-artifact_prefix=" + corpus + "/", corpus,
                                  "tests/fuzz/corpus/scan"], self.scratch, self.log, timeout=self.args.fuzz + 600,
                                 env=dict(os.environ, ASAN_OPTIONS="detect_leaks=1"))
            shutil.rmtree(corpus, ignore_errors=True)
            if status != 0:
                caught.append("fuzz_scan")
        return caught


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", action="append", default=[], help="faults whose name contains this text")
    parser.add_argument("--list", action="store_true", help="list the faults and whether each applies")
    parser.add_argument("--python", metavar="VENV", help="also install into VENV and run the Python tests")
    parser.add_argument("--fuzz", metavar="SECONDS", type=int, default=0, help="also run the scan fuzzer")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--keep", action="store_true", help="keep the scratch copy")
    args = parser.parse_args()

    faults = [f for f in FAULTS if not args.only or any(o in f.name for o in args.only)]

    if args.list:
        for fault in faults:
            with open(os.path.join(ROOT, fault.path)) as f:
                _, problem = locate(f.read(), fault)
            print("%-70s %-36s %s" % (fault.name, fault.path, problem or "applies"))
        return 0

    scratch = tempfile.mkdtemp(prefix="pellorin-mutate-")
    handle, log = tempfile.mkstemp(prefix="pellorin-mutate-", suffix=".log")
    os.close(handle)
    print("scratch copy: %s\nlog: %s" % (scratch, log))
    copy_project(scratch)
    suites = Suites(scratch, args, log)
    suites.configure()
    if not suites.build_all():
        sys.exit("the unchanged copy does not build; see " + log)
    baseline = suites.run()
    missing = levels_not_run(os.path.join(suites.build, "pellorin"))
    if baseline:
        sys.exit("the suites fail without any fault (%s); see %s" % ("; ".join(baseline), log))

    rows = []
    for fault in faults:
        path = os.path.join(scratch, fault.path)
        with open(path) as f:
            original = f.read()
        at, problem = locate(original, fault)
        if problem is None and fault.needs in missing:
            problem = "not run here: " + missing[fault.needs]
        if problem is None and fault.python and not args.python:
            problem = "not run here: only the Python tests reach it (--python VENV)"
        if problem is not None:
            rows.append((fault, problem))
            print("%-70s %s" % (fault.name, problem), flush=True)
            continue
        with open(path, "w") as f:
            f.write(original[:at] + fault.replace + original[at + len(fault.find):])
        try:
            if not suites.build_all():
                result = "does not build"
            else:
                caught = suites.run()
                result = "caught by " + "; ".join(caught) if caught else "SURVIVED"
        finally:
            with open(path, "w") as f:
                f.write(original)
            # The restored file must look newer than the objects built from the fault.
            os.utime(path, None)
        rows.append((fault, result))
        print("%-70s %s" % (fault.name, result), flush=True)

    print("\n| fault | file | result |\n|---|---|---|")
    for fault, result in rows:
        if result == "SURVIVED" and fault.equivalent:
            result = "survived, equivalent: " + fault.equivalent
        print("| %s | %s | %s |" % (fault.name, fault.path, result))
    survivors = [f for f, r in rows if r == "SURVIVED" and not f.equivalent]
    stale = [f for f, r in rows if r.startswith("does not")]
    print("\n%d faults: %d caught, %d survived (%d argued equivalent), %d could not be tried"
          % (len(rows), sum(r.startswith("caught") for _, r in rows),
             sum(r == "SURVIVED" for _, r in rows), sum(r == "SURVIVED" and f.equivalent is not None for f, r in rows),
             sum(not r.startswith("caught") and r != "SURVIVED" for _, r in rows)))
    if stale:
        print("entries to update (their text changed): " + "; ".join(f.name for f in stale))
    if not args.keep:
        shutil.rmtree(scratch, ignore_errors=True)
    else:
        print("kept: " + scratch)
    return 1 if survivors else 0


if __name__ == "__main__":
    sys.exit(main())
