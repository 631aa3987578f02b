// Memory that reads as zero until written, mapped fresh from the system
// for one use and handed back whole.  A large table that must start zeroed
// costs then only the pages it touches: calloc gives that only while the
// allocator maps a block of that size afresh, and once it has handed one
// back (glibc then raises its threshold past that size) it serves the next
// from its heap and clears it byte by byte, megabytes on the calling
// thread before any other work.
#pragma once

#include <cstddef>

// Owns a mapping of `bytes` bytes, released when the holder goes.
struct ZeroedPages {
    void* at = nullptr;
    size_t bytes = 0;

    ZeroedPages() = default;
    ZeroedPages(const ZeroedPages&) = delete;
    ZeroedPages& operator=(const ZeroedPages&) = delete;
    ~ZeroedPages();
};

// Maps `bytes` (> 0) zeroed bytes into `pages`, releasing what it held
// before; false, `pages` left empty, when the system has no room.
bool map_zeroed_pages(ZeroedPages& pages, size_t bytes);

// Releases the mapping, if any.
void release_zeroed_pages(ZeroedPages& pages);
