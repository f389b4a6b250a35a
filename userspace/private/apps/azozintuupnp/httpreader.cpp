// The description response, read a piece at a time: headers, then a body framed by
// Content-Length, by chunks or by the close of the connection. A box's description is a few
// kilobytes; whatever grows past the caps is refused, so a LAN host cannot make us buffer it.
#include "azozintuupnp.h"
#include "orv_bytes.h"

#include <string.h>
#include <strings.h>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Value of a header line "name: value" when the name matches (any case), else null.
const char *headerValue(const std::string &line, const char *name, size_t *len)
{
  size_t n = strlen(name);
  if (line.size() <= n || strncasecmp(line.data(), name, n) != 0 || line[n] != ':')
    return nullptr;
  size_t v = n + 1;
  while (v < line.size() && isBlank(line[v]))
    v++;
  size_t e = line.size();
  while (e > v && (isBlank(line[e - 1]) || line[e - 1] == '\r'))
    e--;
  *len = e - v;
  return line.data() + v;
}

}  // namespace

// One header line (without its LF) of the header block.
void HttpReader::headerLine(const std::string &line)
{
  size_t len = 0;
  const char *v = headerValue(line, "content-length", &len);
  if (v != nullptr) {
    size_t i = 0;
    unsigned long long n = 0;
    for (; i < len && v[i] >= '0' && v[i] <= '9'; i++) {
      n = n * 10 + (unsigned)(v[i] - '0');
      if (n > ZINTU_DESC_MAX_BODY) {
        tooLarge_ = true;
        return;
      }
    }
    if (i == 0 || i != len) {
      bad_ = true;
      return;
    }
    haveLength_ = true;
    length_ = (size_t)n;
    return;
  }
  v = headerValue(line, "transfer-encoding", &len);
  if (v != nullptr) {
    for (size_t i = 0; i + 7 <= len; i++)
      if (strncasecmp(v + i, "chunked", 7) == 0)
        chunked_ = true;
  }
}

// The header block is complete: choose how the body is framed.
HttpReader::Result HttpReader::startBody()
{
  size_t start = 0;
  while (start < head_.size()) {
    size_t end = head_.find('\n', start);
    if (end == std::string::npos)
      end = head_.size();
    // The status line is not examined.
    if (start > 0)
      headerLine(head_.substr(start, end - start));
    start = end + 1;
  }
  head_.clear();
  if (bad_)
    return HTTP_BAD;
  if (tooLarge_)
    return HTTP_TOO_LARGE;
  // Chunks win over a length (RFC 7230 3.3.3).
  if (chunked_)
    state_ = CHUNK_SIZE;
  else if (haveLength_)
    state_ = length_ == 0 ? DONE : BODY_LENGTH;
  else
    state_ = UNTIL_CLOSE;
  return state_ == DONE ? HTTP_DONE : HTTP_MORE;
}

HttpReader::Result HttpReader::append(const char *p, size_t n)
{
  if (body_.size() + n > ZINTU_DESC_MAX_BODY) {
    state_ = FAILED;
    return HTTP_TOO_LARGE;
  }
  body_.append(p, n);
  return HTTP_MORE;
}

// A chunk-size line: hex digits, then extensions or blanks that are ignored.
HttpReader::Result HttpReader::chunkSizeLine()
{
  size_t i = 0;
  unsigned long long n = 0;
  for (; i < line_.size(); i++) {
    char c = line_[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0)
      break;
    n = n * 16 + (unsigned)d;
    if (n > ZINTU_DESC_MAX_BODY)
      return HTTP_TOO_LARGE;
  }
  if (i == 0)
    return HTTP_BAD;
  for (; i < line_.size(); i++)
    if (line_[i] == ';')
      break;
    else if (!isBlank(line_[i]) && line_[i] != '\r')
      return HTTP_BAD;
  line_.clear();
  if (n == 0) {
    // The trailers after the last chunk carry nothing we use.
    state_ = DONE;
    return HTTP_DONE;
  }
  if (body_.size() + n > ZINTU_DESC_MAX_BODY)
    return HTTP_TOO_LARGE;
  chunkLeft_ = (size_t)n;
  state_ = CHUNK_DATA;
  return HTTP_MORE;
}

HttpReader::Result HttpReader::feed(const char *p, size_t n)
{
  OrvBytes in(p, n);
  while (in.left() > 0) {
    switch (state_) {
    case HEADERS: {
      char c = (char)in.u8();
      if (head_.size() >= ZINTU_DESC_MAX_HEADER) {
        state_ = FAILED;
        return HTTP_BAD;
      }
      head_ += c;
      size_t h = head_.size();
      if (c == '\n' && ((h >= 2 && head_[h - 2] == '\n') || (h >= 4 && head_.compare(h - 4, 4, "\r\n\r\n") == 0))) {
        Result r = startBody();
        if (r != HTTP_MORE) {
          if (r != HTTP_DONE)
            state_ = FAILED;
          return r;
        }
      }
      break;
    }
    case BODY_LENGTH: {
      size_t want = length_ - body_.size();
      OrvBytes::Span part = in.take(in.left() < want ? in.left() : want);
      body_.append((const char *)part.p, part.n);
      if (body_.size() == length_) {
        state_ = DONE;
        return HTTP_DONE;
      }
      break;
    }
    case CHUNK_SIZE: {
      char c = (char)in.u8();
      if (c != '\n') {
        if (line_.size() >= ZINTU_CHUNK_LINE_MAX) {
          state_ = FAILED;
          return HTTP_BAD;
        }
        line_ += c;
        break;
      }
      Result r = chunkSizeLine();
      if (r != HTTP_MORE) {
        if (r != HTTP_DONE)
          state_ = FAILED;
        return r;
      }
      break;
    }
    case CHUNK_DATA: {
      OrvBytes::Span part = in.take(in.left() < chunkLeft_ ? in.left() : chunkLeft_);
      body_.append((const char *)part.p, part.n);
      chunkLeft_ -= part.n;
      if (chunkLeft_ == 0)
        state_ = CHUNK_END;
      break;
    }
    case CHUNK_END: {
      // The CR LF after a chunk's data.
      char c = (char)in.u8();
      if (c == '\n')
        state_ = CHUNK_SIZE;
      else if (c != '\r') {
        state_ = FAILED;
        return HTTP_BAD;
      }
      break;
    }
    case UNTIL_CLOSE: {
      OrvBytes::Span rest = in.take(in.left());
      Result r = append((const char *)rest.p, rest.n);
      if (r != HTTP_MORE)
        return r;
      break;
    }
    case DONE: return HTTP_DONE;
    case FAILED: return HTTP_BAD;
    }
  }
  return HTTP_MORE;
}

HttpReader::Result HttpReader::end()
{
  // A response cut short keeps what came of its body, as a read that times out ends it.
  if (state_ == FAILED)
    return HTTP_BAD;
  if (state_ == HEADERS)
    return HTTP_BAD;
  state_ = DONE;
  return HTTP_DONE;
}
