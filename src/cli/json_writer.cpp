#include "cli/json_writer.h"

#include <charconv>
#include <cmath>

namespace {

// Every value after the first at its level is preceded by ", ", and a key
// is followed by ": ", as the command has always printed its objects.
void separate(JsonWriter& w) {
    if (w.need_comma) std::fputs(", ", w.out);
    w.need_comma = true;
}

void write_escaped(std::FILE* out, const std::string& text) {
    std::fputc('"', out);
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            std::fputc('\\', out);
            std::fputc(c, out);
        } else if (byte < 0x20) {
            std::fprintf(out, "\\u%04x", unsigned(byte));
        } else {
            std::fputc(c, out);
        }
    }
    std::fputc('"', out);
}

void begin_value(JsonWriter& w, const char* key) {
    separate(w);
    if (key != nullptr) {
        write_escaped(w.out, key);
        std::fputs(": ", w.out);
    }
}

}  // namespace

void json_begin_object(JsonWriter& w) {
    if (w.need_comma) std::fputs(", ", w.out);
    std::fputc('{', w.out);
    w.need_comma = false;
}

void json_end_object(JsonWriter& w) {
    std::fputc('}', w.out);
    w.need_comma = true;
}

void json_begin_array(JsonWriter& w, const char* key) {
    begin_value(w, key);
    std::fputc('[', w.out);
    w.need_comma = false;
}

void json_end_array(JsonWriter& w) {
    std::fputc(']', w.out);
    w.need_comma = true;
}

void json_key(JsonWriter& w, const char* key) {
    begin_value(w, key);
    // The value that follows (an object) opens its own level.
    w.need_comma = false;
}

void json_number(JsonWriter& w, const char* key, int64_t value) {
    begin_value(w, key);
    std::fprintf(w.out, "%lld", static_cast<long long>(value));
}

void json_number(JsonWriter& w, const char* key, uint64_t value) {
    begin_value(w, key);
    std::fprintf(w.out, "%llu", static_cast<unsigned long long>(value));
}

void json_real(JsonWriter& w, const char* key, double value) {
    begin_value(w, key);
    if (!std::isfinite(value)) {
        std::fputs("null", w.out);
        return;
    }
    // The shortest text that reads back as the same double, with ".0" on a
    // whole number so that every reader takes it as a real.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    std::fputs(out.c_str(), w.out);
}

void json_string(JsonWriter& w, const char* key, const std::string& value) {
    begin_value(w, key);
    write_escaped(w.out, value);
}
