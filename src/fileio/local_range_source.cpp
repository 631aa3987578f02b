#include "fileio/local_range_source.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
// Windows has no pread: the position is set, then read from.  One thread
// reads one InputFile at a time, so the two steps cannot be split.
int64_t read_native_at(int fd, uint8_t* into, uint64_t count, uint64_t offset) {
    if (_lseeki64(fd, int64_t(offset), SEEK_SET) < 0) return -1;
    return _read(fd, into, unsigned(count));
}
#else
int64_t read_native_at(int fd, uint8_t* into, uint64_t count, uint64_t offset) {
    return ::pread(fd, into, size_t(count), off_t(offset));
}
#endif

constexpr uint64_t kMaxChunk = uint64_t(1) << 30;

}  // namespace

FileReadResult read_input_at(InputFile& file, uint64_t offset, uint8_t* into, uint64_t count, uint64_t& got,
                             const RunControl* control) {
    got = 0;
    while (got < count) {
        if (offset + got > uint64_t(INT64_MAX)) break;  // past any file's end
        const uint64_t chunk = count - got < kMaxChunk ? count - got : kMaxChunk;
        const int64_t n = read_native_at(file.fd, into + got, chunk, offset + got);
        if (n < 0) {
            if (errno != EINTR) return {FileReadStatus::os_error, errno};
            if (!run_keeps_going(control, true)) return {FileReadStatus::interrupted, EINTR};
            continue;
        }
        if (n == 0) break;
        got += uint64_t(n);
    }
    return {};
}

struct LocalSourceState {
    InputFile file;
    uint64_t position = 0;  // of a file read forward: the bytes read so far
    std::vector<uint8_t> buffer;
};

void LocalSourceRelease::operator()(LocalSourceState* state) const { delete state; }

namespace {

FetchOutcome failed(const std::string& message) { return {FetchStatus::failed, message}; }

FetchOutcome read_failure(const FileReadResult& read) {
    if (read.status == FileReadStatus::interrupted) return {FetchStatus::interrupted, ""};
    return failed(std::strerror(read.error_number));
}

FetchOutcome fetch_local(void* context, const std::vector<ByteRange>& ranges, const RangeSink& sink,
                         const RunControl* control, FetchStats& stats) {
    LocalSourceState& state = *static_cast<LocalSourceState*>(context);
    ++stats.requests;
    uint8_t* const buffer = state.buffer.data();
    const uint64_t room = state.buffer.size();
    for (const ByteRange& range : ranges) {
        if (!state.file.regular) {
            if (range.start < state.position)
                return failed("not a regular file, and a range before what was read was asked again");
            while (state.position < range.start) {
                const uint64_t want = range.start - state.position < room ? range.start - state.position : room;
                uint64_t got = 0;
                const FileReadResult read = read_input(state.file, buffer, want, got, control);
                if (read.status != FileReadStatus::ok) return read_failure(read);
                state.position += got;
                stats.wire_bytes += got;
                if (got < want) return failed("the file ends at byte " + std::to_string(state.position) +
                                              ", before the range it should hold");
                if (!run_keeps_going(control)) return {FetchStatus::interrupted, ""};
            }
        }
        for (uint64_t at = range.start; at < range.end;) {
            const uint64_t want = range.end - at < room ? range.end - at : room;
            uint64_t got = 0;
            const FileReadResult read = state.file.regular ? read_input_at(state.file, at, buffer, want, got, control)
                                                           : read_input(state.file, buffer, want, got, control);
            if (read.status != FileReadStatus::ok) return read_failure(read);
            if (!state.file.regular) state.position += got;
            stats.wire_bytes += got;
            if (got < want) return failed("the file ends at byte " + std::to_string(at + got) +
                                          ", before the range it should hold");
            stats.payload_bytes += got;
            if (!sink.deliver(sink.context, at, buffer, size_t(got))) return {FetchStatus::stopped, ""};
            at += got;
            if (!run_keeps_going(control)) return {FetchStatus::interrupted, ""};
        }
    }
    return {};
}

}  // namespace

std::string make_local_source(const std::filesystem::path& path, LocalSourceHolder& holder, RangeSource& source,
                              const RunControl* control, int* error_number) {
    int ignored = 0;
    int& error = error_number != nullptr ? *error_number : ignored;
    error = 0;
    LocalSourceHolder state(new (std::nothrow) LocalSourceState);
    if (!state) return "not enough memory";
    const FileReadResult opened = open_input(path, state->file, control);
    if (opened.status == FileReadStatus::interrupted) return "interrupted";
    if (opened.status != FileReadStatus::ok) {
        error = opened.error_number;
        return std::strerror(opened.error_number);
    }
    try {
        state->buffer.resize(size_t(kInputChunk));
    } catch (const std::bad_alloc&) {
        return "not enough memory";
    }
    source.fetch = fetch_local;
    source.context = state.get();
    holder = std::move(state);
    return {};
}
