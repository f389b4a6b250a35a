// A device description response as a LAN device may serve it: the HTTP response through
// miniupnpc's reader, then the body through its XML parser and our callbacks.
#include "azozintuupnp.h"
#include "miniupnpc_parse.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // Stay below the socket buffer, so that the whole response is written before it is read.
  if (size > 65536)
    return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
    return 0;
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(sv[0], data + off, size - off);
    if (n <= 0)
      break;
    off += (size_t)n;
  }
  shutdown(sv[0], SHUT_WR);
  int bodyLen = 0, status = 0;
  char *body = (char *)getHTTPResponse(sv[1], &bodyLen, &status);
  close(sv[0]);
  close(sv[1]);
  DescResult r;
  memset(&r, 0, sizeof(r));
  if (body != nullptr && bodyLen > 0)
    parseDescription(body, bodyLen, &r);
  free(body);
  // The XML parser straight on the input too, for descriptions whose framing the reader drops.
  memset(&r, 0, sizeof(r));
  parseDescription((const char *)data, (int)size, &r);
  if (strlen(r.committed.modelName) >= ZINTU_DESC_FIELD_LEN)
    abort();
  return 0;
}
