// The code one JSON implementation brings: reads a document, writes it back (built once for
// each, and once without JSON for the base, for the JSON bench's size figures).
#include <stdio.h>

#include <string>

#if defined(JSON_SIZE_NLOHMANN)
#include <nlohmann/json.hpp>
#elif defined(JSON_SIZE_JSONC)
#include <json-c/json.h>
#elif defined(JSON_SIZE_NONE)
#else
#include "json.h"

static void write(const pivd::JsonValue &v, std::string &out)
{
  switch (v.type) {
  case pivd::JsonValue::Null: out += "null"; break;
  case pivd::JsonValue::Bool: out += v.b ? "true" : "false"; break;
  case pivd::JsonValue::Number: out += std::to_string(v.n); break;
  case pivd::JsonValue::String: pivd::appendJsonString(out, v.s); break;
  case pivd::JsonValue::Array:
    out += '[';
    for (size_t i = 0; i < v.a.size(); i++) {
      out += i ? ", " : "";
      write(v.a[i], out);
    }
    out += ']';
    break;
  case pivd::JsonValue::Object:
    out += '{';
    for (size_t i = 0; i < v.o.size(); i++) {
      out += i ? ", " : "";
      pivd::appendJsonString(out, v.o[i].first);
      out += ": ";
      write(v.o[i].second, out);
    }
    out += '}';
    break;
  }
}
#endif

int main()
{
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), stdin)) > 0)
    text.append(buf, n);
#if defined(JSON_SIZE_NLOHMANN)
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded())
    return 1;
  std::string out = j.dump();
#elif defined(JSON_SIZE_JSONC)
  json_object *o = json_tokener_parse(text.c_str());
  if (o == nullptr)
    return 1;
  std::string out = json_object_to_json_string_ext(o, JSON_C_TO_STRING_SPACED);
  json_object_put(o);
#elif defined(JSON_SIZE_NONE)
  std::string out = text;  // the program without JSON, for the base size
#else
  pivd::JsonValue v;
  std::string err, out;
  if (!pivd::parseJson(text, v, err))
    return 1;
  write(v, out);
#endif
  fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
