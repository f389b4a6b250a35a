/* Bounded reading of bytes from outside: packets, netlink messages, answers,
 * files. Every read is checked against the end; once one overruns, the reader
 * is failed and every later read fails too, so a parser may read a whole
 * record and check ok() once. Failed reads give zero. C++ only. */
#ifndef ORV_BYTES_H
#define ORV_BYTES_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

class OrvBytes {
public:
  /* A span of bytes inside what is read; p is null when it could not be taken. */
  struct Span {
    const uint8_t *p = nullptr;
    size_t n = 0;
    explicit operator bool() const { return p != nullptr; }
  };

  OrvBytes() = default;
  OrvBytes(const void *p, size_t n) : p_(p ? (const uint8_t *)p : empty()), n_(p ? n : 0) {}
  explicit OrvBytes(Span s) : OrvBytes(s.p, s.n) {}

  bool ok() const { return ok_; }
  /* True when every read succeeded and nothing is left. */
  bool atEnd() const { return ok_ && off_ == n_; }
  size_t left() const { return ok_ ? n_ - off_ : 0; }
  size_t pos() const { return off_; }
  size_t size() const { return n_; }
  const uint8_t *begin() const { return p_; }
  /* Where the next read starts (null once failed). */
  const uint8_t *here() const { return ok_ ? p_ + off_ : nullptr; }
  /* At least n bytes left, without reading. */
  bool has(size_t n) const { return ok_ && n <= n_ - off_; }
  void fail() { ok_ = false; }

  uint8_t u8()
  {
    const uint8_t *q = step(1);
    return q ? q[0] : 0;
  }
  /* Network (big-endian) order. */
  uint16_t be16()
  {
    const uint8_t *q = step(2);
    return q ? (uint16_t)((q[0] << 8) | q[1]) : 0;
  }
  uint32_t be32()
  {
    const uint8_t *q = step(4);
    return q ? ((uint32_t)q[0] << 24) | ((uint32_t)q[1] << 16) | ((uint32_t)q[2] << 8) | q[3] : 0;
  }
  /* This host's order (kernel messages, the framework's own wire). */
  uint16_t ne16()
  {
    uint16_t v = 0;
    copy(&v, 2);
    return v;
  }
  uint32_t ne32()
  {
    uint32_t v = 0;
    copy(&v, 4);
    return v;
  }
  /* n bytes into out; out is zeroed when they are not there. */
  bool copy(void *out, size_t n)
  {
    const uint8_t *q = step(n);
    if (q == nullptr) {
      memset(out, 0, n);
      return false;
    }
    if (n)
      memcpy(out, q, n);
    return true;
  }
  bool skip(size_t n) { return step(n) != nullptr; }
  /* The next n bytes as a span (read in place). */
  Span take(size_t n)
  {
    Span s;
    const uint8_t *q = step(n);
    if (q) {
      s.p = q;
      s.n = n;
    }
    return s;
  }
  /* A reader over the next n bytes; this one moves past them. */
  OrvBytes sub(size_t n)
  {
    Span s = take(n);
    OrvBytes r(s);
    if (!s)
      r.fail();
    return r;
  }
  /* Moves to an absolute offset (a compression pointer, an aligned header). */
  bool seek(size_t off)
  {
    if (!ok_ || off > n_) {
      ok_ = false;
      return false;
    }
    off_ = off;
    return true;
  }

private:
  static const uint8_t *empty()
  {
    static const uint8_t none = 0;
    return &none;
  }
  const uint8_t *step(size_t n)
  {
    if (!ok_ || n > n_ - off_) {
      ok_ = false;
      return nullptr;
    }
    const uint8_t *q = p_ + off_;
    off_ += n;
    return q;
  }

  const uint8_t *p_ = empty();
  size_t n_ = 0;
  size_t off_ = 0;
  bool ok_ = true;
};

#endif
