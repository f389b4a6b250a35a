// DNS query encoding and answer decoding. Every read of the answer goes
// through a bounded reader over the bytes actually received.
#include "dnsmsg.h"

#include <string.h>

#include "orv_bytes.h"

namespace {

// A name of DNS_NAME_MAX characters has at most 128 labels, so a longer
// chain of compression pointers can only be a loop.
constexpr int kMaxPointerHops = 128;

enum class Section { Answer, Authority, Additional };

// Types whose data is one domain name; their data is decoded as such.
bool holdsName(uint16_t type) { return type == T_NS || type == T_CNAME || type == T_PTR || type == T_DNAME; }

void clearRecord(RES_RECORD *rec)
{
  rec->name[0] = '\0';
  rec->resource = nullptr;
  rec->rdataLen = 0;
  rec->rname[0] = '\0';
}

// One record: owner name, fixed part, data. Moves *pos behind it.
int parseRecord(const unsigned char *msg, size_t len, size_t *pos, Section section, RES_RECORD *rec)
{
  clearRecord(rec);
  size_t used = 0;
  if (GetName(msg, len, *pos, rec->name, &used) != 0)
    return -1;
  OrvBytes r(msg, len);
  r.seek(*pos);
  r.skip(used);
  OrvBytes::Span fixed = r.take(DNS_FIXED_LEN);
  if (!fixed)
    return -1;
  rec->resource = fixed.p;
  uint16_t type = rr_type(rec);
  uint16_t dataLen = rr_dataLength(rec);
  size_t dataPos = r.pos();
  // The data length, not the name inside, says where the next record starts.
  OrvBytes::Span data = r.take(dataLen);
  if (!data)
    return -1;

  bool copy = (section == Section::Answer && (type == T_A || type == T_AAAA)) ||
              (section == Section::Additional && type == T_A);
  if (copy) {
    // Shown addresses must be whole: an A of other than 4 bytes or an
    // AAAA of other than 16 is a broken answer.
    if (section == Section::Answer && dataLen != (type == T_A ? 4 : 16))
      return -1;
    rec->rdataLen = dataLen < DNS_ADDR_MAX ? dataLen : DNS_ADDR_MAX;
    memcpy(rec->rdata, data.p, rec->rdataLen);
  } else if (holdsName(type)) {
    size_t nameUsed = 0;
    if (GetName(msg, len, dataPos, rec->rname, &nameUsed) != 0 || nameUsed > dataLen)
      return -1;
  }
  *pos = r.pos();
  return 0;
}

int parseSection(const unsigned char *msg, size_t len, size_t *pos, Section section, uint16_t count, RES_RECORD *keep,
                 int *kept)
{
  RES_RECORD scratch;
  if (kept)
    *kept = 0;
  for (unsigned i = 0; i < count; i++) {
    RES_RECORD *rec = (keep && i < DNS_SECTION_KEEP) ? &keep[i] : &scratch;
    if (parseRecord(msg, len, pos, section, rec) != 0)
      return -1;
    if (rec != &scratch)
      (*kept)++;
  }
  return 0;
}

}  // namespace

int ChangetoDnsNameFormat(unsigned char *dns, size_t size, const char *host)
{
  size_t n = strlen(host);
  if (n > DNS_NAME_MAX)
    return -1;
  if (n > 0 && host[n - 1] == '.')
    n--;
  size_t out = 0;
  size_t start = 0;
  while (start < n) {
    const char *dot = (const char *)memchr(host + start, '.', n - start);
    size_t end = dot ? (size_t)(dot - host) : n;
    size_t label = end - start;
    if (label == 0 || label > DNS_LABEL_MAX || out + 1 + label >= size)
      return -1;
    dns[out++] = (unsigned char)label;
    memcpy(dns + out, host + start, label);
    out += label;
    start = end + 1;
    // A dot right at the end (after the trailing one was dropped) leaves an empty label.
    if (dot && start == n)
      return -1;
  }
  if (out >= size)
    return -1;
  dns[out] = 0;
  return (int)out;
}

int dns_buildQuery(unsigned char *buf, size_t size, uint16_t id, const char *host, uint16_t qtype)
{
  if (size < DNS_HEADER_LEN + 1 + 4)
    return -1;
  memset(buf, 0, DNS_HEADER_LEN);
  buf[0] = (unsigned char)(id >> 8);
  buf[1] = (unsigned char)id;
  buf[2] = (unsigned char)(DNS_FLAGS_QUERY >> 8);
  buf[3] = (unsigned char)DNS_FLAGS_QUERY;
  buf[5] = 1;  // qdcount
  int nameLen = ChangetoDnsNameFormat(buf + DNS_HEADER_LEN, size - DNS_HEADER_LEN - 4, host);
  if (nameLen < 0)
    return -1;
  unsigned char *q = buf + DNS_HEADER_LEN + nameLen + 1;
  q[0] = (unsigned char)(qtype >> 8);
  q[1] = (unsigned char)qtype;
  q[2] = 0;
  q[3] = C_IN;
  return DNS_HEADER_LEN + nameLen + 1 + 4;
}

int GetName(const unsigned char *msg, size_t len, size_t pos, char *out, size_t *count)
{
  OrvBytes r(msg, len);
  r.seek(pos);
  size_t used = 0;
  bool jumped = false;
  int hops = 0;
  size_t outLen = 0;
  int rc = -1;
  for (;;) {
    unsigned b = r.u8();
    if (!r.ok())
      break;
    if (b >= 192) {
      size_t target = ((size_t)(b & 0x3f) << 8) | r.u8();
      if (!r.ok())
        break;
      if (!jumped) {
        used = r.pos() - pos;
        jumped = true;
      }
      if (++hops > kMaxPointerHops || target >= len)
        break;
      r.seek(target);
      continue;
    }
    if (b == 0) {
      if (!jumped)
        used = r.pos() - pos;
      rc = 0;
      break;
    }
    OrvBytes::Span label = r.take(b);
    if (!label)
      break;
    size_t grown = outLen + (outLen ? 1 : 0) + b;
    if (grown > DNS_NAME_MAX)
      break;
    if (outLen)
      out[outLen++] = '.';
    memcpy(out + outLen, label.p, b);
    outLen += b;
  }
  if (rc != 0) {
    out[0] = '\0';
    return -1;
  }
  out[outLen] = '\0';
  *count = used;
  return 0;
}

int dns_parseAnswer(const unsigned char *msg, size_t len, size_t start, DnsAnswer *answer)
{
  answer->ancount = answer->nscount = answer->arcount = 0;
  answer->answersKept = answer->additionalKept = 0;
  OrvBytes header(msg, len);
  header.skip(6);
  uint16_t ancount = header.be16();
  uint16_t nscount = header.be16();
  uint16_t arcount = header.be16();
  if (!header.ok())
    return -1;
  answer->ancount = ancount;
  answer->nscount = nscount;
  answer->arcount = arcount;
  size_t pos = start;
  if (parseSection(msg, len, &pos, Section::Answer, answer->ancount, answer->answers, &answer->answersKept) != 0 ||
      parseSection(msg, len, &pos, Section::Authority, answer->nscount, nullptr, nullptr) != 0 ||
      parseSection(msg, len, &pos, Section::Additional, answer->arcount, answer->additional,
                   &answer->additionalKept) != 0)
    return -1;
  return 0;
}
