// The time-to-check and version control files: a "[model]" section header (any letter case)
// followed by key=value lines; the first occurrence of each key counts.
#include "qud.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

namespace {

// One row ties a key to a char buffer inside QudServerInfo by byte offset and size, so a single
// loop in qudParseServerFile can fill either file's fields. logFormat must hold exactly one %s,
// which receives the stored value.
struct KeySpec {
  const char *key;
  size_t offset;  // of the buffer in QudServerInfo
  size_t size;
  const char *logFormat;
};

const KeySpec ttcKeys[] = {
    {"downloadHost", offsetof(QudServerInfo, downloadHost), sizeof(QudServerInfo::downloadHost), "TTC Hostname: %s"},
    {"firmwarePath", offsetof(QudServerInfo, firmwarePath), sizeof(QudServerInfo::firmwarePath), "TTC Path: %s"},
    {"timetocheck", offsetof(QudServerInfo, timetocheck), sizeof(QudServerInfo::timetocheck), "Time to check: %s"},
};
// Lines are matched against the rows by prefix, first unseen row first, so no key may begin with
// another key of the same table.
const KeySpec fvcKeys[] = {
    {"downloadHost", offsetof(QudServerInfo, downloadHost), sizeof(QudServerInfo::downloadHost), "FVC Hostname: %s"},
    {"firmwarePath", offsetof(QudServerInfo, firmwarePath), sizeof(QudServerInfo::firmwarePath), "FVC Path: %s"},
    {"firmwareImage", offsetof(QudServerInfo, image), sizeof(QudServerInfo::image), "Image: %s"},
    {"firmwareSize", offsetof(QudServerInfo, image_size), sizeof(QudServerInfo::image_size), "Image size: %s"},
    {"statusHost", offsetof(QudServerInfo, statusHost), sizeof(QudServerInfo::statusHost), "Status host: %s"},
    {"statusPath", offsetof(QudServerInfo, statusPath), sizeof(QudServerInfo::statusPath), "Status path: %s"},
};
// Sizes seen[] in qudParseServerFile. It must not be smaller than the longer table, which is
// fvcKeys with six rows.
#define NUM_KEYS_MAX 6

// Cuts the text to size-1 bytes. The terminator is written in any case, so size must be at least
// 1.
void lowerCopy(char *dst, const char *src, size_t size)
{
  size_t i = 0;
  for (; src[i] && i + 1 < size; i++)
    dst[i] = (char)tolower((unsigned char)src[i]);
  dst[i] = '\0';
}

// The value after the first '=', without carriage returns and line feeds, truncated to the
// buffer. False for a line without '=' (ignored) and for a value holding other control
// characters, which no host, path or name has.
bool takeValue(const char *line, char *out, size_t size, bool *bad)
{
  const char *eq = strchr(line, '=');
  if (eq == nullptr)
    return false;
  size_t n = 0;
  for (const char *p = eq + 1; *p; p++) {
    unsigned char c = (unsigned char)*p;
    if (c == '\r' || c == '\n')
      continue;
    if (c < 0x20 || c == 0x7f)
      *bad = true;
    // Bytes beyond the buffer are dropped, but the scan goes on, so a control character after the
    // cut still sets bad. With the 8-byte timetocheck buffer, "123456789" is stored as "1234567".
    if (n + 1 < size)
      out[n++] = (char)c;
  }
  out[n] = '\0';
  return true;
}

}  // namespace

// Keeps the contract of fgets: with size 4, "abcdef\n" comes out as "abc", "def" and "\n". The
// position lives in the QudMemSource, so successive calls continue where the last one stopped.
char *qudMemLineReader(void *src, char *buf, int size)
{
  QudMemSource *m = (QudMemSource *)src;
  if (size <= 1 || m->pos >= m->len)
    return nullptr;
  int n = 0;
  while (n < size - 1 && m->pos < m->len) {
    char c = m->data[m->pos++];
    buf[n++] = c;
    if (c == '\n')
      break;
  }
  buf[n] = '\0';
  return buf;
}

// Reads the source once, forwards: first to the model's header, then line by line until each key
// of the table is seen. Values go straight into out, so a return of -1 can leave it partly filled;
// callers that need their old values pass a scratch struct.
int qudParseServerFile(QudFileKind kind, const char *modelName, QudLineReader next, void *src, QudServerInfo *out)
{
  const bool ttc = kind == QUD_FILE_TTC;
  const char *name = ttc ? "TTC" : "FVC";
  const KeySpec *keys = ttc ? ttcKeys : fvcKeys;
  const size_t numKeys = ttc ? sizeof(ttcKeys) / sizeof(ttcKeys[0]) : sizeof(fvcKeys) / sizeof(fvcKeys[0]);

  char header[QUD_LINE_LEN + 2];
  char wanted[QUD_LINE_LEN + 2];
  snprintf(wanted, sizeof(wanted), "[%s]", modelName ? modelName : "");
  lowerCopy(header, wanted, sizeof(header));
  size_t headerLen = strlen(header);

  char line[QUD_LINE_LEN];
  char lower[QUD_LINE_LEN];
  bool found = false;
  while (next(src, line, sizeof(line)) != nullptr) {
    lowerCopy(lower, line, sizeof(lower));
    // A prefix compare lets line endings follow the header, while its closing bracket keeps
    // "[azo-gw-16]" from matching "[azo-gw-160]".
    if (strncmp(lower, header, headerLen) == 0) {
      found = true;
      break;
    }
    if (ttc)
      orvLog_debug("line = %s", line);
  }
  if (!found) {
    orvLog_notice("Could not find model section in %s file!", name);
    return -1;
  }
  if (ttc)
    orvLog_debug("Found model section in TTC file");
  else
    orvLog_notice("Found model section in FVC file");

  bool seen[NUM_KEYS_MAX] = {};
  size_t numSeen = 0;
  bool bad = false;
  while (numSeen < numKeys) {
    if (next(src, line, sizeof(line)) == nullptr) {
      orvLog_notice("Unexpected EOF while reading %s file", name);
      return -1;
    }
    // Stopping here keeps a section that lacks a key from borrowing the value of the next model's
    // section.
    if (line[0] == '[') {
      orvLog_notice("Unexpected end of section while reading %s file", name);
      return -1;
    }
    for (size_t k = 0; k < numKeys; k++) {
      // Keys are compared with their case, unlike the header. A row already seen is skipped, which
      // is how the first occurrence wins.
      if (seen[k] || strncmp(line, keys[k].key, strlen(keys[k].key)) != 0)
        continue;
      char *value = (char *)out + keys[k].offset;
      // Without '=' the row stays unseen, so a later proper line can still supply the key.
      if (!takeValue(line, value, keys[k].size, &bad))
        break;
      seen[k] = true;
      numSeen++;
      orvLog_notice(keys[k].logFormat, value);
      break;
    }
  }
  if (bad) {
    orvLog_error("%s file holds control characters in a value", name);
    return -1;
  }
  orvLog_notice("%s Parsing complete", name);
  return 0;
}

// Opens path as given, so the caller has to map it under the root first. A file that cannot be
// opened and one that fails to parse both give -1.
int qudParseServerFileAt(QudFileKind kind, const char *modelName, const char *path, QudServerInfo *out)
{
  FILE *f = fopen(path, "re");
  if (f == nullptr)
    return -1;
  int r = qudParseServerFile(
      kind, modelName, [](void *s, char *buf, int size) { return fgets(buf, size, (FILE *)s); }, f, out);
  fclose(f);
  return r;
}
