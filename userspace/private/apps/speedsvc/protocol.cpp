// Message reading with the semantics of the scanf conversions the protocol
// was defined with, but bounded: a word never overruns its field.
#include "protocol.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace speedsvc {

namespace {

void skipSpace(const char *&p)
{
  while (*p && isspace((unsigned char)*p))
    p++;
}

// "%Ns": up to size-1 characters of one word; the rest of a longer word stays.
bool readWord(const char *&p, char *out, size_t size)
{
  skipSpace(p);
  size_t n = 0;
  while (*p && !isspace((unsigned char)*p) && n + 1 < size)
    out[n++] = *p++;
  out[n] = '\0';
  return n > 0;
}

// "%u": optional sign and decimal digits, kept modulo 2^32.
bool readNumber(const char *&p, uint32_t *out)
{
  skipSpace(p);
  const char *q = p;
  if (*q == '+' || *q == '-')
    q++;
  if (!isdigit((unsigned char)*q))
    return false;
  char *end;
  unsigned long v = strtoul(p, &end, 10);
  *out = (uint32_t)v;
  p = end;
  return true;
}

void skipWord(const char *&p)
{
  skipSpace(p);
  while (*p && !isspace((unsigned char)*p))
    p++;
}

}  // namespace

bool proto_firstWord(const char *msg, char word[kWordSize])
{
  const char *p = msg;
  return readWord(p, word, kWordSize);
}

bool proto_numbers(const char *msg, uint32_t *out, int n)
{
  const char *p = msg;
  skipWord(p);
  for (int i = 0; i < n; i++)
    if (!readNumber(p, &out[i]))
      return false;
  return true;
}

bool proto_dataAck(const char *msg, char addr[kWordSize], uint32_t *port)
{
  const char *p = msg;
  skipWord(p);
  return readWord(p, addr, kWordSize) && readNumber(p, port);
}

int proto_format(char *buf, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, kMsgSize, fmt, ap);
  va_end(ap);
  return n < 0 || (size_t)n >= kMsgSize ? -1 : n;
}

}  // namespace speedsvc
