// Memory: plain malloc underneath, with the framework's names and zeroing flag.
#include "orv_mem.h"

#include <stdlib.h>
#include <string.h>

extern "C" {

void *orvMem_alloc(UINT32 size, UINT32 allocFlags)
{
  void *p = (allocFlags & ALLOC_ZEROIZE) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
  return p;
}

void *orvMem_realloc(void *buf, UINT32 size) { return realloc(buf, size ? size : 1); }

void orvMem_free(void *buf) { free(buf); }

char *orvMem_strdup(const char *str) { return str ? strdup(str) : nullptr; }

char *orvMem_strndup(const char *str, UINT32 maxlen) { return str ? strndup(str, maxlen) : nullptr; }

}  // extern "C"
