// The data model's configuration documents (factory defaults, flash file) as pivd reads them.
#include "json.h"
#include "store.h"

#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

static char g_root[] = "/tmp/orvfuzz.XXXXXX";

static void removeRoot()
{
  std::string cmd = std::string("rm -rf '") + g_root + "'";
  if (system(cmd.c_str()) != 0)
    return;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool init = false;
  if (!init) {
    // A root of its own, where the device key for sealed values can live.
    if (mkdtemp(g_root) == nullptr)
      abort();
    atexit(removeRoot);
    setenv("ORV_ROOT", g_root, 1);
    std::string flash = std::string(g_root) + "/flash";
    mkdir(flash.c_str(), 0700);
    init = true;
  }
  std::string text((const char *)data, size);
  pivd::JsonValue v;
  std::string err;
  pivd::parseJson(text, v, err);
  pivd::Store st;
  if (st.load(text, false, err)) {
    st.repair();
    std::string out;
    // What was saved loads back.
    pivd::Store back;
    if (st.save(out) && !back.load(out, false, err))
      abort();
  }
  return 0;
}
