/*
 * Draws a single status line on standard error and redraws it over itself. progress_start resets a
 * ProgressLine and settles its mode; during the run, report_progress passes each report to
 * progress_update, which drops those that come too early or too soon after the last drawing. All
 * state between reports lives in the ProgressLine, and progress_control stores its address, so it
 * must outlive the run that uses the control.
 */
#include "cli/progress_line.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/output_file.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);  // at most ten a second
constexpr auto kQuietStart = std::chrono::seconds(1);  // shorter runs never show a line

// 1536 -> "1.5 KiB": binary units, one decimal, as far as TiB.
std::string amount(double bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // The bound on unit keeps the index inside kUnits: 2048 TiB prints as "2048.0 TiB".
    while (bytes >= 1024.0 && unit < 4) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[32];
    if (unit == 0) std::snprintf(text, sizeof text, "%.0f B", bytes);
    else std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
    return text;
}

// Whole seconds as m:ss, or h:mm:ss from an hour on.
std::string duration(double seconds) {
    // The limit is 100 hours, which also keeps the conversion to an integer below in range.
    if (!(seconds < 360000.0)) return "a long time";  // also NaN
    // Rounds to the nearest second before splitting, so 59.6 gives 60 and prints as 1:00.
    const uint64_t whole = uint64_t(seconds + 0.5);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", whole / 3600, unsigned(whole / 60 % 60),
                      unsigned(whole % 60));
    else
        std::snprintf(text, sizeof text, "%u:%02u", unsigned(whole / 60), unsigned(whole % 60));
    return text;
}

// The text of one line: `seconds` since the start.
void progress_text(uint64_t done, uint64_t total, double seconds, char* text, size_t capacity) {
    std::string line = "pellorin: " + amount(double(done));
    // A total of zero is treated like an unknown one: no share and no time left.
    const bool known = total != UINT64_MAX && total != 0;
    if (known) {
        const double share = done >= total ? 100.0 : 100.0 * double(done) / double(total);
        char percent[16];
        // Plain rounding would show 99.6 as 100%, so 99 is held until done reaches total.
        std::snprintf(percent, sizeof percent, " (%.0f%%)", share < 100.0 && share > 99.0 ? 99.0 : share);
        line += " of " + amount(double(total)) + percent;
    }
    // With both above zero the rate is too, so the division by it is sound: 50 MiB of 200 MiB in 5
    // s gives 10 MiB/s and 0:15 left.
    if (seconds > 0.0 && done > 0) {
        const double rate = double(done) / seconds;
        line += ", " + amount(rate) + "/s";
        if (known && done < total) line += ", " + duration(double(total - done) / rate) + " left";
    }
    std::snprintf(text, capacity, "%s", line.c_str());
}

void report_progress(void* context, uint64_t done, uint64_t total) {
    progress_update(*static_cast<ProgressLine*>(context), done, total);
}

}  // namespace

void progress_start(ProgressLine& line, ProgressMode mode) {
    line = ProgressLine{};
    line.mode = mode;
    line.terminal = standard_error_is_terminal();
    line.started = Clock::now();
    if (mode == ProgressMode::automatic && !line.terminal) line.mode = ProgressMode::off;
}

void progress_update(ProgressLine& line, uint64_t done, uint64_t total) {
    if (line.mode == ProgressMode::off) return;
    const Clock::time_point now = Clock::now();
    if (line.mode == ProgressMode::automatic && now - line.started < kQuietStart) return;
    // Tests ever_drawn, not shown, so the interval still holds after progress_clear has taken the
    // line off.
    if (line.ever_drawn && now - line.drawn_at < kRedrawInterval) return;
    char text[160];
    progress_text(done, total, std::chrono::duration<double>(now - line.started).count(), text, sizeof text);
    const size_t width = std::strlen(text);
    // A shorter line than the last must cover its tail: spaces where there
    // is no terminal to erase to the end of the line.
    if (line.terminal) std::fprintf(stderr, "\r%s\x1b[K", text);
    else std::fprintf(stderr, "\r%s%*s", text, int(line.width > width ? line.width - width : 0), "");
    std::fflush(stderr);
    // Keeps the widest width: after 50 characters, a line of 40 gets 10 spaces and width stays 50,
    // so progress_clear blanks it all.
    line.width = width > line.width ? width : line.width;
    line.drawn_at = now;
    line.shown = true;
    line.ever_drawn = true;
}

void progress_clear(ProgressLine& line) {
    if (!line.shown) return;
    if (line.terminal) std::fputs("\r\x1b[K", stderr);
    else std::fprintf(stderr, "\r%*s\r", int(line.width), "");
    std::fflush(stderr);
    line.shown = false;
    line.width = 0;
}

RunControl progress_control(ProgressLine& line) {
    RunControl control;
    control.progress = report_progress;
    control.context = &line;
    return control;
}
