// The field codecs, one row per field type.
#include "orv_fieldcodec.h"

#include "orv_mem.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace orvwire {

namespace {

// Each codec function gets the address of the field as an untyped pointer. Copying four raw bytes
// ignores the sign, so the signed row uses these functions too.
void encU32(Writer &w, const void *f) { w.raw(f, 4); }
bool decU32(Reader &r, void *f) { return r.get(f, 4); }
void clr4(void *f) { memset(f, 0, 4); }
bool cpy4(void *d, const void *s) { return memcpy(d, s, 4), true; }
void fmtU32(char *b, size_t n, const void *f) { snprintf(b, n, "%u", *(const UINT32 *)f); }
void fmtS32(char *b, size_t n, const void *f) { snprintf(b, n, "%d", *(const SINT32 *)f); }
// The null test for types that have no null state.
bool never(const void *) { return false; }

// Base 0 lets the prefix choose the radix: "16", "0x10" and "020" all give 16. A refused text
// leaves the field as it was.
OrvRet parseU32(const char *text, void *f)
{
  char *end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 0);
  // *end catches trailing text such as "12x" and errno an overflow; the upper bound matters where
  // unsigned long has 64 bits.
  if (*text == '\0' || *text == '-' || *end || errno || v > 0xFFFFFFFFul)
    return ORVRET_INVALID_PARAM_VALUE;
  *(UINT32 *)f = (UINT32)v;
  return ORVRET_SUCCESS;
}

OrvRet parseS32(const char *text, void *f)
{
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 0);
  // With a 64-bit long, 2147483648 converts without error and is stopped by the range test; with a
  // 32-bit long, errno reports it.
  if (*text == '\0' || *end || errno || v < INT32_MIN || v > INT32_MAX)
    return ORVRET_INVALID_PARAM_VALUE;
  *(SINT32 *)f = (SINT32)v;
  return ORVRET_SUCCESS;
}

// Any nonzero value is sent as 1, and decoding reduces what it reads in the same way.
void encBool(Writer &w, const void *f) { w.u8(*(const UBOOL8 *)f ? 1 : 0); }
bool decBool(Reader &r, void *f)
{
  *(UBOOL8 *)f = r.u8() ? 1 : 0;
  return r.ok();
}
void clrBool(void *f) { *(UBOOL8 *)f = 0; }
bool cpyBool(void *d, const void *s) { return *(UBOOL8 *)d = *(const UBOOL8 *)s, true; }
void fmtBool(char *b, size_t n, const void *f) { snprintf(b, n, "%u", (unsigned)*(const UBOOL8 *)f); }
void jsonBool(char *b, size_t n, const void *f) { snprintf(b, n, "%s", *(const UBOOL8 *)f ? "true" : "false"); }
OrvRet parseBool(const char *text, void *f)
{
  // Both output forms are accepted here, the 1 or 0 of fmtBool and the true or false of jsonBool.
  if (strcmp(text, "1") == 0 || strcasecmp(text, "true") == 0)
    *(UBOOL8 *)f = 1;
  else if (strcmp(text, "0") == 0 || strcasecmp(text, "false") == 0)
    *(UBOOL8 *)f = 0;
  else
    return ORVRET_INVALID_PARAM_VALUE;
  return ORVRET_SUCCESS;
}

// A string field is itself a char pointer, so f is the address of that pointer; the reference lets
// callers free and replace it in place.
char *&str(void *f) { return *(char **)f; }
const char *cstr(const void *f) { return *(char *const *)f; }
void encStr(Writer &w, const void *f) { w.str(cstr(f)); }
bool decStr(Reader &r, void *f) { return r.str((char **)f); }
void clrStr(void *f)
{
  orvMem_free(str(f));
  str(f) = nullptr;
}
bool cpyStr(void *d, const void *s)
{
  // The old pointer is overwritten without being freed, unlike in parseStr, so d must not own a
  // string at this point.
  str(d) = nullptr;
  if (cstr(s) == nullptr)
    return true;
  str(d) = orvMem_strdup(cstr(s));
  return str(d) != nullptr;
}
// Null and "" look alike in this text; nullStr tells them apart.
void fmtStr(char *b, size_t n, const void *f) { snprintf(b, n, "%s", cstr(f) ? cstr(f) : ""); }
void jsonNone(char *b, size_t n, const void *) { snprintf(b, n, "null"); }
OrvRet parseStr(const char *text, void *f)
{
  // A text longer than a field holds is refused whole, never cut short on the way.
  if (strnlen(text, kMaxString + 1) > kMaxString)
    return ORVRET_INVALID_PARAM_VALUE;
  // Copying before freeing keeps the old value when memory runs out, and allows text to be the
  // field's own string.
  char *copy = orvMem_strdup(text);
  if (copy == nullptr)
    return ORVRET_RESOURCE_EXCEEDED;
  orvMem_free(str(f));
  str(f) = copy;
  return ORVRET_SUCCESS;
}
bool nullStr(const void *f) { return cstr(f) == nullptr; }

// Rows are positional: encode, decode, clear, copy, text, parse, JSON, null test. The text and
// JSON functions share a signature, so swapping them would still compile.
const FieldCodec kCodecs[] = {
    {MFT_UINT32, "uint32", false, encU32, decU32, clr4, cpy4, fmtU32, parseU32, fmtU32, never},
    {MFT_SINT32, "sint32", false, encU32, decU32, clr4, cpy4, fmtS32, parseS32, fmtS32, never},
    {MFT_UBOOL8, "bool", false, encBool, decBool, clrBool, cpyBool, fmtBool, parseBool, jsonBool, never},
    {MFT_STRING, "string", true, encStr, decStr, clrStr, cpyStr, fmtStr, parseStr, jsonNone, nullStr},
};

}  // namespace

// Returns null for a type without a row; otherwise the pointer refers to the static table and must
// not be freed.
const FieldCodec *fieldCodec(MdmFieldType type)
{
  for (const FieldCodec &c : kCodecs)
    if (c.type == type)
      return &c;
  return nullptr;
}

}  // namespace orvwire
