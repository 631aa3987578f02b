// The command's one-line messages, shared by its commands.
#pragma once

#include <string>

#include "fileio/read_file.h"

// Prints "pellorin: NAME: PROBLEM" to standard error; returns the exit status 1.
int failure(const std::string& name, const std::string& problem);

// Why reading a file failed, in a few words.
std::string describe(const FileReadResult& result);
