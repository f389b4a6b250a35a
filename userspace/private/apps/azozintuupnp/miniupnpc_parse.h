/* The parts of miniupnpc we call that its Debian package leaves out of the public headers:
 * the URL parser (miniwget_private.h) and the minimal XML parser (minixml.h). Its HTTP response
 * reader is not used: it buffers a body of any size and bounds each read, not the whole. Declared here as miniupnpc 2.2.4 (API version 17) defines them; the build checks
 * that libminiupnpc exports each of these symbols. */
#ifndef AZOZINTUUPNP_MINIUPNPC_PARSE_H
#define AZOZINTUUPNP_MINIUPNPC_PARSE_H

#include <miniupnpc/miniupnpc.h>

#if !defined(MINIUPNPC_API_VERSION) || MINIUPNPC_API_VERSION != 17
#error "these declarations follow miniupnpc API version 17 (2.2.4)"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Host names are cut to this many characters; the host buffer holds one more. */
#define MINIUPNPC_MAXHOSTNAMELEN 64

/* "http://host[:port]/path": 1 on success. *path points into url; port defaults to 80. */
int parseURL(const char *url, char *hostname, unsigned short *port, char **path, unsigned int *scope_id);

/* The callbacks get the parser's data pointer and a name or text with its length. */
struct xmlparser {
  const char *xmlstart;
  const char *xmlend;
  const char *xml; /* the parser's position */
  int xmlsize;
  void *data;
  void (*starteltfunc)(void *, const char *, int);
  void (*endeltfunc)(void *, const char *, int);
  void (*datafunc)(void *, const char *, int);
  void (*attfunc)(void *, const char *, int, const char *, int);
};
void parsexml(struct xmlparser *parser);

#ifdef __cplusplus
}
#endif
#endif
