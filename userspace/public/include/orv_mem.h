/* Memory and string helpers. Everything the framework hands over is freed with orvMem_free. */
#ifndef ORV_MEM_H
#define ORV_MEM_H

#include "orv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ALLOC_ZEROIZE 0x01

void *orvMem_alloc(UINT32 size, UINT32 allocFlags);
void *orvMem_realloc(void *buf, UINT32 size);
void orvMem_free(void *buf);
char *orvMem_strdup(const char *str);
char *orvMem_strndup(const char *str, UINT32 maxlen);

/* Frees *p and sets it to NULL. */
#define ORVMEM_FREE_BUF_AND_NULL_PTR(p) \
  do {                                  \
    orvMem_free(p);                     \
    (p) = NULL;                         \
  } while (0)
/* Replaces a string field: the old text is freed, a copy of the new one stored. */
#define ORVMEM_REPLACE_STRING(field, value) \
  do {                                      \
    orvMem_free(field);                     \
    (field) = orvMem_strdup(value);         \
  } while (0)

#ifdef __cplusplus
}
#endif
#endif
