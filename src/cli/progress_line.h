// One line on standard error that tells how far a long run has got: bytes
// done, the rate, and the time left where the size is known.
//
// Shown by default only when standard error is a terminal and the run has
// lasted a second; --progress shows it from the first report on, wherever
// standard error goes; --quiet never.  Redrawn at most ten times a second.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/run_control.h"

enum class ProgressMode { automatic, forced, off };

struct ProgressLine {
    ProgressMode mode = ProgressMode::automatic;
    bool terminal = false;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point drawn_at;
    bool shown = false;  // a line is on the screen and needs clearing
    bool ever_drawn = false;
    size_t width = 0;    // characters of the last line drawn
};

void progress_start(ProgressLine& line, ProgressMode mode);

// Told `done` bytes of `total` (UINT64_MAX: not known); redraws when due.
void progress_update(ProgressLine& line, uint64_t done, uint64_t total);

// Takes the line off again, so that whatever is printed next starts a clean
// line.  Safe to call when nothing was drawn.
void progress_clear(ProgressLine& line);

// A run control that reports to `line` and never asks to stop.
RunControl progress_control(ProgressLine& line);
