// The description parser's callbacks: the four fields of the current device element, committed
// at every end tag whose name begins with "device".
#include "azozintuupnp.h"

#include <string.h>

namespace {

// Copies at most 127 characters of [p, p + l) into a field.
void storeCut(char *field, const char *p, int l)
{
  int n = l < 0 ? 0 : (l > ZINTU_DESC_FIELD_LEN - 1 ? ZINTU_DESC_FIELD_LEN - 1 : l);
  memcpy(field, p, (size_t)n);
  field[n] = '\0';
}

bool nameIs(const char *name, int l, const char *word)
{
  int n = (int)strlen(word);
  return l == n && memcmp(name, word, (size_t)n) == 0;
}

}  // namespace

namespace zintu {

void IGDstartelt(void *d, const char *name, int l)
{
  auto *r = static_cast<DescResult *>(d);
  storeCut(r->cureltname, name, l);
  if (nameIs(name, l, "device"))
    memset(&r->working, 0, sizeof(r->working));
}

void IGDdata(void *d, const char *data, int l)
{
  auto *r = static_cast<DescResult *>(d);
  const char *cur = r->cureltname;
  int cl = (int)strlen(cur);
  if (nameIs(cur, cl, "deviceType"))
    storeCut(r->working.deviceType, data, l);
  else if (nameIs(cur, cl, "modelName"))
    storeCut(r->working.modelName, data, l);
  else if (nameIs(cur, cl, "modelNumber"))
    storeCut(r->working.modelNumber, data, l);
  else if (nameIs(cur, cl, "manufacturer"))
    storeCut(r->working.manufacturer, data, l);
}

void IGDendelt(void *d, const char *name, int l)
{
  auto *r = static_cast<DescResult *>(d);
  if (l >= 6 && memcmp(name, "device", 6) == 0)
    r->committed = r->working;
}

}  // namespace zintu
