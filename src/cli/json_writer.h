// The command line's one JSON writer: objects of numbers, strings and
// arrays, written as they are built, to a stdio stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct JsonWriter {
    std::FILE* out = nullptr;
    bool need_comma = false;  // a value was written at this level
};

void json_begin_object(JsonWriter& w);
void json_end_object(JsonWriter& w);
void json_begin_array(JsonWriter& w, const char* key);  // key null inside an array
void json_end_array(JsonWriter& w);
void json_key(JsonWriter& w, const char* key);
void json_number(JsonWriter& w, const char* key, int64_t value);   // key null inside an array
void json_number(JsonWriter& w, const char* key, uint64_t value);
void json_real(JsonWriter& w, const char* key, double value);      // NaN and infinities as null
void json_string(JsonWriter& w, const char* key, const std::string& value);  // escaped; bytes >= 0x80 as they are
