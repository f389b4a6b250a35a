// A small JSON reader and writer for the defaults and the flash file.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pivd {

struct JsonMember;

struct JsonValue {
  enum Type { Null, Bool, Number, String, Array, Object } type = Null;
  bool b = false;
  int64_t n = 0;
  std::string s;
  std::vector<JsonValue> a;
  std::vector<JsonMember> o;

  const JsonValue *get(std::string_view key) const;
};

// A member of an object (a pair would need JsonValue complete where it is declared).
struct JsonMember {
  std::string first;
  JsonValue second;
};

// Parses text into v. Nesting deeper than 32 levels, numbers that are not integers and
// anything after the value are errors; err says what and where.
bool parseJson(std::string_view text, JsonValue &v, std::string &err);

// Appends s as a JSON string literal.
void appendJsonString(std::string &out, std::string_view s);

}  // namespace pivd
