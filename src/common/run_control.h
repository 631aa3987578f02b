// What the caller of a long run may do while it runs: stop it, and hear how
// far it has got.  The core keeps no state of its own for this: the caller
// hands a control to one run and it is used for that run alone.
#pragma once

#include <cstdint>

struct RunControl {
    // Asked between steps of work, often enough that no more than a few
    // milliseconds of work pass between two questions whatever the input
    // (the signature's reader asks after every 64 KiB chunk), whenever a
    // blocking open or read was interrupted by a signal (EINTR), before it
    // is retried, and after a read of a pipe or device that returned less
    // than asked, before the next one may block.  A signal handler installed
    // without SA_RESTART is what turns a blocked call into EINTR.  Returning
    // false ends the run, which then reports that it was interrupted.
    // Null: never stop.
    bool (*keep_going)(void* context) = nullptr;
    // Told now and then how many target bytes have been read and scanned,
    // and the target's size, or UINT64_MAX when it is not known.  Null: nobody listens.
    void (*progress)(void* context, uint64_t done, uint64_t total) = nullptr;
    void* context = nullptr;
};

inline bool run_keeps_going(const RunControl* control) {
    return control == nullptr || control->keep_going == nullptr || control->keep_going(control->context);
}
