// Builds DNS answers byte by byte for the tests, well-formed or not.
#pragma once

#include <arpa/inet.h>
#include <stdint.h>

#include <string>

namespace dnstest {

inline std::string u16(unsigned v) { return std::string{(char)((v >> 8) & 0xff), (char)(v & 0xff)}; }

inline std::string u32(uint32_t v) { return u16(v >> 16) + u16(v & 0xffff); }

// Label form of a dotted name, with its terminating zero byte.
inline std::string name(const std::string &dotted)
{
  std::string out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos)
      dot = dotted.size();
    out += (char)(dot - start);
    out += dotted.substr(start, dot - start);
    start = dot + 1;
  }
  return out + '\0';
}

// Labels without the terminating zero, to put in front of a pointer.
inline std::string labels(const std::string &dotted)
{
  std::string n = name(dotted);
  return n.substr(0, n.size() - 1);
}

// A compression pointer to offset off of the message.
inline std::string ptr(unsigned off) { return u16(0xc000 | off); }

// The question name of every answer sits right behind the header.
inline std::string qname() { return ptr(12); }

inline std::string header(unsigned id, unsigned an, unsigned ns, unsigned ar, unsigned flags = 0x8180, unsigned qd = 1)
{
  return u16(id) + u16(flags) + u16(qd) + u16(an) + u16(ns) + u16(ar);
}

inline std::string rr(const std::string &owner, unsigned type, const std::string &data, unsigned cls = 1)
{
  return owner + u16(type) + u16(cls) + u32(300) + u16((unsigned)data.size()) + data;
}

inline std::string a(const char *text)
{
  unsigned char b[4] = {};
  inet_pton(AF_INET, text, b);
  return std::string((const char *)b, 4);
}

inline std::string aaaa(const char *text)
{
  unsigned char b[16] = {};
  inet_pton(AF_INET6, text, b);
  return std::string((const char *)b, 16);
}

// An answer to query (the bytes that were sent): its id and question, then
// the given counts and record bytes.
inline std::string reply(const std::string &query, unsigned an, unsigned ns, unsigned ar, const std::string &records)
{
  unsigned id = query.size() >= 2 ? ((unsigned char)query[0] << 8 | (unsigned char)query[1]) : 0;
  return header(id, an, ns, ar) + (query.size() > 12 ? query.substr(12) : std::string()) + records;
}

// Query type of a query as sent (the two bytes after the name).
inline unsigned qtypeOf(const std::string &query)
{
  if (query.size() < 16)
    return 0;
  return (unsigned char)query[query.size() - 4] << 8 | (unsigned char)query[query.size() - 3];
}

}  // namespace dnstest
