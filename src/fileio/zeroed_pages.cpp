#include "fileio/zeroed_pages.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

ZeroedPages::~ZeroedPages() { release_zeroed_pages(*this); }

void release_zeroed_pages(ZeroedPages& pages) {
    if (pages.at == nullptr) return;
#if defined(_WIN32)
    VirtualFree(pages.at, 0, MEM_RELEASE);
#else
    munmap(pages.at, pages.bytes);
#endif
    pages.at = nullptr;
    pages.bytes = 0;
}

bool map_zeroed_pages(ZeroedPages& pages, size_t bytes) {
    release_zeroed_pages(pages);
    if (bytes == 0) return false;
#if defined(_WIN32)
    // Committed pages are zero-filled on first touch.
    void* at = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (at == nullptr) return false;
#else
    void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return false;
#endif
    pages.at = at;
    pages.bytes = bytes;
    return true;
}
