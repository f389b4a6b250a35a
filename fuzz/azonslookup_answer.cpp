// azonslookup's answer walk on arbitrary bytes. The first byte is the length
// of the question name that was sent (so where the walk starts); the rest is
// the answer. The same bytes, as text, go through the name encoder.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "dnsmsg.h"
#include "namelookup.h"

namespace {

void check(bool ok)
{
  if (!ok)
    __builtin_trap();
}

void walkAnswer(const unsigned char *msg, size_t len, size_t start)
{
  static DnsAnswer answer;
  if (dns_parseAnswer(msg, len, start, &answer) != 0)
    return;
  check(answer.answersKept == (answer.ancount < DNS_SECTION_KEEP ? answer.ancount : DNS_SECTION_KEEP));
  check(answer.additionalKept == (answer.arcount < DNS_SECTION_KEEP ? answer.arcount : DNS_SECTION_KEEP));
  for (int i = 0; i < answer.answersKept; i++) {
    const RES_RECORD *r = &answer.answers[i];
    check(r->resource >= msg && r->resource + DNS_FIXED_LEN <= msg + len);
    check(strlen(r->name) <= DNS_NAME_MAX && strlen(r->rname) <= DNS_NAME_MAX);
  }
  static FILE *sink = fopen("/dev/null", "w");
  if (sink && answer.ancount)
    namelookup_printAnswer(sink, "192.0.2.53", "fuzz.test", &answer);
}

// Whatever encodes must decode to the same name, trailing dot aside.
void roundTrip(const uint8_t *data, size_t size)
{
  char host[300];
  size_t n = size < sizeof(host) - 1 ? size : sizeof(host) - 1;
  memcpy(host, data, n);
  host[n] = '\0';
  unsigned char query[600];
  int qlen = dns_buildQuery(query, sizeof(query), 0x1234, host, T_A);
  if (qlen < 0)
    return;
  char back[DNS_NAME_MAX + 1];
  size_t used = 0;
  check(GetName(query, (size_t)qlen, DNS_HEADER_LEN, back, &used) == 0);
  check(used == (size_t)qlen - DNS_HEADER_LEN - 4);
  size_t hn = strlen(host);
  if (hn > 0 && host[hn - 1] == '.')
    hn--;
  check(strlen(back) == hn && memcmp(back, host, hn) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  size_t start = DNS_HEADER_LEN + data[0] + 1 + 4;
  walkAnswer(data + 1, size - 1, start);
  if (size > 1) {
    char name[DNS_NAME_MAX + 1];
    size_t used = 0;
    if (GetName(data + 1, size - 1, data[0] % (size - 1), name, &used) == 0)
      check(used >= 1 && used <= size - 1);
  }
  roundTrip(data + 1, size - 1);
  return 0;
}
