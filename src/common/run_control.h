// What the caller of a long run may do while it runs: stop it, and hear how
// far it has got.  The core keeps no state of its own for this: the caller
// hands a control to one run and it is used for that run alone.
#pragma once

#include <cstdint>

struct RunControl {
    // Asked between steps of work, often enough that no more than a few
    // milliseconds of work pass between two questions whatever the input.
    // `about_to_block` is true when a signal may just have arrived and the
    // next step may block until another one does: after a blocking open or
    // read was interrupted (EINTR), before it is retried, and after a short
    // read of a pipe, before the next read.  Such a question must never be
    // skipped by a caller that answers only some of them.  Returning false
    // ends the run, which then reports that it was interrupted.  Null: never stop.
    bool (*keep_going)(void* context, bool about_to_block) = nullptr;
    // Told now and then how many target bytes have been read and scanned,
    // and the target's size, or UINT64_MAX when it is not known.  Null: nobody listens.
    void (*progress)(void* context, uint64_t done, uint64_t total) = nullptr;
    void* context = nullptr;
};

inline bool run_keeps_going(const RunControl* control, bool about_to_block = false) {
    return control == nullptr || control->keep_going == nullptr ||
           control->keep_going(control->context, about_to_block);
}
