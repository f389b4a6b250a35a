// A device description response as a LAN device may serve it: the HTTP response through our
// bounded reader, fed in pieces as reads would bring it, then the body through miniupnpc's XML
// parser and our callbacks.
#include "azozintuupnp.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  // The first byte sets the size of the reads, so that every split of a header or chunk line
  // across reads is tried.
  size_t piece = 1 + data[0] % 64;
  const char *p = (const char *)data + 1;
  size_t n = size - 1;
  HttpReader reader;
  HttpReader::Result r = HttpReader::HTTP_MORE;
  for (size_t off = 0; off < n && r == HttpReader::HTTP_MORE; off += piece)
    r = reader.feed(p + off, n - off < piece ? n - off : piece);
  if (r == HttpReader::HTTP_MORE)
    r = reader.end();
  if (reader.body().size() > ZINTU_DESC_MAX_BODY)
    abort();
  DescResult res;
  memset(&res, 0, sizeof(res));
  if (r == HttpReader::HTTP_DONE && !reader.body().empty())
    parseDescription(reader.body().data(), (int)reader.body().size(), &res);
  // The XML parser straight on the input too, for descriptions whose framing the reader drops.
  memset(&res, 0, sizeof(res));
  parseDescription(p, (int)n, &res);
  if (strlen(res.committed.modelName) >= ZINTU_DESC_FIELD_LEN)
    abort();
  return 0;
}
