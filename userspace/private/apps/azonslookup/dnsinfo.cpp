// Server list of the default mode: the first line of /var/dnsinfo.conf.
#include "dnsinfo.h"

#include <stdio.h>
#include <string.h>

namespace {

void copyServer(char *dst, const char *field, size_t len)
{
  // A field of 64 characters or more is cut to 63, leaving room for the terminator.
  if (len > DNSINFO_SERVER_LEN - 1)
    len = DNSINFO_SERVER_LEN - 1;
  memcpy(dst, field, len);
  dst[len] = '\0';
}

bool isSkipped(const char *field, size_t len)
{
  return (len == 7 && memcmp(field, "0.0.0.0", 7) == 0) || (len == 9 && memcmp(field, "127.0.0.1", 9) == 0);
}

}  // namespace

void dnsinfo_parseServers(const char *line, char *server1, char *server2)
{
  // Zeroing both first means a server the line does not give reads as an empty string.
  memset(server1, 0, DNSINFO_SERVER_LEN);
  memset(server2, 0, DNSINFO_SERVER_LEN);
  // The line end is not part of the last field.
  size_t n = strnlen(line, DNSINFO_LINE_LEN - 1);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
    n--;
  int field = 0;
  int picked = 0;
  size_t start = 0;
  for (size_t i = 0; i <= n && picked < 2; i++) {
    if (i < n && line[i] != ',' && line[i] != ';')
      continue;
    const char *f = line + start;
    size_t len = i - start;
    start = i + 1;
    if (field++ < 2 || isSkipped(f, len))
      continue;
    copyServer(picked == 0 ? server1 : server2, f, len);
    picked++;
  }
}

int dnsinfo_readServers(const char *path, char *server1, char *server2)
{
  FILE *f = fopen(path, "r");
  if (!f)
    return -1;
  char line[DNSINFO_LINE_LEN];
  // An empty file still returns 0, with both servers empty.
  if (!fgets(line, sizeof(line), f))
    line[0] = '\0';
  fclose(f);
  dnsinfo_parseServers(line, server1, server2);
  return 0;
}
