/*
 * Counts the processors this process may use, falling back from its affinity to the standard
 * library's figure and then to 1.
 */
#include "fileio/cpu_count.h"

#include <thread>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

unsigned usable_cores() {
    unsigned count = 0;
#if defined(_WIN32)
    DWORD_PTR process_mask = 0, system_mask = 0;
    // Each pass clears the lowest set bit, so mask 1011 counts 3.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
        for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
#elif defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) count = unsigned(CPU_COUNT(&set));
#endif
    if (count == 0) count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}
