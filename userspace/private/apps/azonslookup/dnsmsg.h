/* DNS messages of azonslookup: the query it sends and the answer it reads.
 * Everything here works on byte buffers only (no sockets), so that tests and
 * the fuzzer drive the parser directly. */
#ifndef AZONSLOOKUP_DNSMSG_H
#define AZONSLOOKUP_DNSMSG_H

#include <stddef.h>
#include <stdint.h>

#define DNS_HEADER_LEN 12
#define DNS_FIXED_LEN 10 /* type, class, TTL, data length */
#define DNS_NAME_MAX 255 /* longest dotted name, in characters */
#define DNS_LABEL_MAX 63
#define DNS_SECTION_KEEP 20 /* records kept of the answer and additional sections */
#define DNS_ADDR_MAX 16     /* longest address record data kept (AAAA) */

#define T_A 1
#define T_NS 2
#define T_CNAME 5
#define T_PTR 12
#define T_AAAA 28
#define T_DNAME 39
#define C_IN 1

/* Header flags of every query: only RD (recursion desired). */
#define DNS_FLAGS_QUERY 0x0100

/* One parsed resource record. */
typedef struct {
  char name[DNS_NAME_MAX + 1];       /* decoded owner name */
  const unsigned char *resource;     /* the 10-byte fixed part, inside the message */
  unsigned char rdata[DNS_ADDR_MAX]; /* copied data of address records */
  uint16_t rdataLen;                 /* bytes of rdata in use */
  char rname[DNS_NAME_MAX + 1];      /* decoded data of records that hold a name */
} RES_RECORD;

/* What the answer walk keeps: the header counts, and at most
 * DNS_SECTION_KEEP records of the answer and of the additional section. */
typedef struct {
  uint16_t ancount;
  uint16_t nscount;
  uint16_t arcount;
  int answersKept;
  int additionalKept;
  RES_RECORD answers[DNS_SECTION_KEEP];
  RES_RECORD additional[DNS_SECTION_KEEP];
} DnsAnswer;

/* Big-endian reads of the fixed part of a record. */
static inline uint16_t dns_get16(const unsigned char *p) { return (uint16_t)((p[0] << 8) | p[1]); }
static inline uint16_t rr_type(const RES_RECORD *r) { return dns_get16(r->resource); }
static inline uint16_t rr_class(const RES_RECORD *r) { return dns_get16(r->resource + 2); }
static inline uint16_t rr_dataLength(const RES_RECORD *r) { return dns_get16(r->resource + 8); }

/* Encodes the dotted name host into label form at dns (size bytes of room).
 * A trailing dot is ignored, and an empty name is the root. Returns the
 * length of the encoded name without its terminating zero byte, or -1 when
 * the name cannot be encoded: longer than DNS_NAME_MAX characters, a label
 * longer than DNS_LABEL_MAX, an empty label inside the name, or no room. */
int ChangetoDnsNameFormat(unsigned char *dns, size_t size, const char *host);

/* Builds the whole query for host and qtype into buf: header, name, type
 * and class. Returns its length, or -1 when the name cannot be encoded. */
int dns_buildQuery(unsigned char *buf, size_t size, uint16_t id, const char *host, uint16_t qtype);

/* Decodes the possibly compressed name at pos in the message msg[0..len)
 * into out (DNS_NAME_MAX + 1 bytes) as dotted text, and sets *count to the
 * bytes the name occupies at pos. Returns 0, or -1 when the name runs past
 * the message, points outside it, loops, or is longer than DNS_NAME_MAX. */
int GetName(const unsigned char *msg, size_t len, size_t pos, char *out, size_t *count);

/* Walks the answer, authority and additional sections of the answer
 * msg[0..len), starting at start (right behind the question that was sent).
 * Returns 0, or -1 when the answer is malformed. */
int dns_parseAnswer(const unsigned char *msg, size_t len, size_t start, DnsAnswer *answer);

#endif
