// What the tests need of files beyond the file layer: a file's bytes read
// whole through it, and fopen for a native path (the wide-character open on
// Windows).  The core itself reads only through open_input and read_input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fileio/read_file.h"

// Every byte of `path` until a read returns less than asked, into `out`.
inline FileReadResult read_whole_file(const std::filesystem::path& path, std::string& out,
                                      const RunControl* control = nullptr) {
    out.clear();
    InputFile file;
    const FileReadResult opened = open_input(path, file, control);
    if (opened.status != FileReadStatus::ok) return opened;
    for (;;) {
        const size_t held = out.size();
        out.resize(held + size_t(kInputChunk));
        uint64_t got = 0;
        const FileReadResult read =
            read_input(file, reinterpret_cast<uint8_t*>(&out[held]), kInputChunk, got, control);
        out.resize(held + size_t(got));
        if (read.status != FileReadStatus::ok || got < kInputChunk) return read;
    }
}

// Null with errno set on failure.
inline std::FILE* open_native_file(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
    wchar_t wide_mode[8] = {};
    for (int i = 0; i < 7 && mode[i] != '\0'; ++i) wide_mode[i] = wchar_t(mode[i]);
    return _wfopen(path.c_str(), wide_mode);
#else
    return std::fopen(path.c_str(), mode);
#endif
}
