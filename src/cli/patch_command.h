// pellorin patch: the described file rebuilt from seeds and a source.
#pragma once

#include <string>
#include <vector>

// Runs `pellorin patch` with the words after the command; returns the exit status.
int run_patch_command(const std::vector<std::string>& args);
