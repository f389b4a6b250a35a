// JSON: a recursive-descent reader with a depth limit, and string quoting for the writer.
#include "json.h"

#include <stdio.h>

namespace pivd {

// Parses JSON text into a tree of JsonValue nodes, looks up object members and quotes strings for
// output. parseJson runs a Parser whose methods share the text t, the position i and the error
// err; value calls itself for arrays and objects and leaves the leaves to str, num and lit. Each
// of these advances i past what it accepts, and a failure travels up as false with the message
// already stored.
const JsonValue *JsonValue::get(std::string_view key) const
{
  if (type != Object)
    return nullptr;
  // Members stay in the order they were read and duplicates are not merged, so the first of two
  // equal keys is found.
  for (const auto &kv : o)
    if (kv.first == key)
      return &kv.second;
  return nullptr;
}

namespace {

constexpr int kMaxDepth = 32;

struct Parser {
  std::string_view t;
  size_t i = 0;
  std::string err;

  // Returns false so that callers can return its result directly. The first message stands: when
  // hex4 fails inside a surrogate pair, the later "bad surrogate pair" does not replace it.
  bool fail(const char *what)
  {
    if (err.empty()) {
      char buf[96];
      snprintf(buf, sizeof(buf), "%s at offset %zu", what, i);
      err = buf;
    }
    return false;
  }
  void ws()
  {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r'))
      i++;
  }
  bool lit(const char *w)
  {
    size_t n = 0;
    while (w[n])
      n++;
    // Near the end of the text substr gives a shorter piece, which compares unequal. What follows
    // the word is left to the caller: "truex" fails there on the x.
    if (t.substr(i, n) != std::string_view(w, n))
      return fail("unexpected word");
    i += n;
    return true;
  }
  // Writes one to four bytes by the size of cp. For example 0x20AC takes the third branch and
  // becomes E2 82 AC. Surrogates do not get here, and the largest value a pair can give is
  // 0x10FFFF.
  static void putUtf8(std::string &out, uint32_t cp)
  {
    if (cp < 0x80) {
      out += (char)cp;
    } else if (cp < 0x800) {
      out += (char)(0xC0 | (cp >> 6));
      out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += (char)(0xE0 | (cp >> 12));
      out += (char)(0x80 | ((cp >> 6) & 0x3F));
      out += (char)(0x80 | (cp & 0x3F));
    } else {
      out += (char)(0xF0 | (cp >> 18));
      out += (char)(0x80 | ((cp >> 12) & 0x3F));
      out += (char)(0x80 | ((cp >> 6) & 0x3F));
      out += (char)(0x80 | (cp & 0x3F));
    }
  }
  bool hex4(uint32_t &v)
  {
    // The position does not pass the end of the text, so the subtraction cannot wrap.
    if (t.size() - i < 4)
      return fail("short \\u escape");
    v = 0;
    for (int k = 0; k < 4; k++) {
      char c = t[i++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= (uint32_t)(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= (uint32_t)(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= (uint32_t)(c - 'A' + 10);
      else
        return fail("bad \\u escape");
    }
    return true;
  }
  bool str(std::string &out)
  {
    if (i >= t.size() || t[i] != '"')
      return fail("string expected");
    i++;
    while (i < t.size()) {
      char c = t[i++];
      if (c == '"')
        return true;
      // The cast matters where char is signed: bytes from 0x80 up would be negative and be refused
      // as control characters. They are copied as they are.
      if ((unsigned char)c < 0x20)
        return fail("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last character ends the loop and is reported as an unterminated string.
      if (i >= t.size())
        break;
      char e = t[i++];
      switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp;
        if (!hex4(cp))
          return false;
        // Characters above 0xFFFF come as two escapes, each giving ten bits. For D83D and DE00 the
        // sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp < 0xDC00) {
          uint32_t lo;
          if (t.substr(i, 2) != "\\u")
            return fail("lone surrogate");
          i += 2;
          if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF)
            return fail("bad surrogate pair");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail("lone surrogate");
        }
        // A raw zero byte is stopped by the control character test, so with this one no parsed
        // string or key contains a NUL.
        if (cp == 0)
          return fail("NUL in string");
        putUtf8(out, cp);
        break;
      }
      default: return fail("bad escape");
      }
    }
    return fail("unterminated string");
  }
  bool num(int64_t &out)
  {
    bool neg = false;
    if (i < t.size() && t[i] == '-') {
      neg = true;
      i++;
    }
    if (i >= t.size() || t[i] < '0' || t[i] > '9')
      return fail("number expected");
    uint64_t v = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      uint64_t d = (uint64_t)(t[i] - '0');
      // The first test keeps v * 10 + d from wrapping, so the second can compare it with the
      // limit: 9223372036854775807, or one more after a minus sign.
      if (v > (UINT64_MAX - d) / 10 || v * 10 + d > (uint64_t)INT64_MAX + (neg ? 1 : 0))
        return fail("number out of range");
      v = v * 10 + d;
      i++;
    }
    if (i < t.size() && (t[i] == '.' || t[i] == 'e' || t[i] == 'E'))
      return fail("only integers are allowed");
    // Negated while unsigned, because the magnitude of the smallest int64_t does not fit in a
    // positive one.
    out = neg ? (int64_t)(0 - v) : (int64_t)v;
    return true;
  }
  // Expects a fresh v, since members are appended and "false" leaves b at its default. Text that
  // starts no other kind of value goes to num, so a stray letter is reported as "number expected".
  bool value(JsonValue &v, int depth)
  {
    // The outermost value has depth 0, so a value inside 32 containers is read and one inside 33
    // is refused. This bounds the recursion and the stack it uses.
    if (depth > kMaxDepth)
      return fail("nested too deep");
    ws();
    if (i >= t.size())
      return fail("value expected");
    char c = t[i];
    if (c == '{') {
      v.type = JsonValue::Object;
      i++;
      ws();
      // Empty objects end here, so that in the loop below a comma must be followed by a member:
      // {"a":1,} fails with "string expected".
      if (i < t.size() && t[i] == '}') {
        i++;
        return true;
      }
      for (;;) {
        ws();
        JsonMember kv;
        if (!str(kv.first))
          return false;
        ws();
        if (i >= t.size() || t[i] != ':')
          return fail("':' expected");
        i++;
        if (!value(kv.second, depth + 1))
          return false;
        v.o.push_back(std::move(kv));
        ws();
        if (i < t.size() && t[i] == ',') {
          i++;
          continue;
        }
        if (i < t.size() && t[i] == '}') {
          i++;
          return true;
        }
        return fail("',' or '}' expected");
      }
    }
    if (c == '[') {
      v.type = JsonValue::Array;
      i++;
      ws();
      if (i < t.size() && t[i] == ']') {
        i++;
        return true;
      }
      for (;;) {
        JsonValue e;
        if (!value(e, depth + 1))
          return false;
        v.a.push_back(std::move(e));
        ws();
        if (i < t.size() && t[i] == ',') {
          i++;
          continue;
        }
        if (i < t.size() && t[i] == ']') {
          i++;
          return true;
        }
        return fail("',' or ']' expected");
      }
    }
    if (c == '"') {
      v.type = JsonValue::String;
      return str(v.s);
    }
    if (c == 't') {
      v.type = JsonValue::Bool;
      v.b = true;
      return lit("true");
    }
    if (c == 'f') {
      v.type = JsonValue::Bool;
      return lit("false");
    }
    if (c == 'n') {
      v.type = JsonValue::Null;
      return lit("null");
    }
    v.type = JsonValue::Number;
    return num(v.n);
  }
};

}  // namespace

// On failure v can hold the part read before the error, so the result must be checked before v is
// used. On success err is empty. Whitespace around the value is accepted.
bool parseJson(std::string_view text, JsonValue &v, std::string &err)
{
  Parser p;
  p.t = text;
  v = JsonValue();
  bool ok = p.value(v, 0);
  if (ok) {
    p.ws();
    if (p.i != text.size())
      ok = p.fail("trailing characters");
  }
  err = p.err;
  return ok;
}

void appendJsonString(std::string &out, std::string_view s)
{
  out += '"';
  for (char c : s) {
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if ((unsigned char)c < 0x20) {
        char buf[8];
        snprintf(buf, sizeof(buf), "\\u%04x", (unsigned)(unsigned char)c);
        out += buf;
      } else {
        out += c;
      }
    }
  }
  out += '"';
}

}  // namespace pivd
