#include "cli/messages.h"

#include <cstdio>
#include <cstring>

int failure(const std::string& name, const std::string& problem) {
    std::fprintf(stderr, "pellorin: %s: %s\n", name.c_str(), problem.c_str());
    return 1;
}

std::string describe(const FileReadResult& result) {
    switch (result.status) {
    case FileReadStatus::ok: return "ok";
    case FileReadStatus::os_error: return std::strerror(result.error_number);
    case FileReadStatus::out_of_memory: return "not enough memory to read it";
    case FileReadStatus::interrupted: return "interrupted";
    }
    return "unknown error";
}
