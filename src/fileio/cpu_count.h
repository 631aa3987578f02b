// How many processors this process may run on.
#pragma once

// The processors the process's affinity allows (Linux: sched_getaffinity;
// Windows: the process's affinity mask in its group), else what the
// standard library reports; at least 1.
unsigned usable_cores();
