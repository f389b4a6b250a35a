// vaskd's MLD input path: the first 64 bytes are the packet information, the rest the packet.
// A bridge and an upstream interface are in place; the tree and its timers live across inputs.
#include "vaskd_fuzz_bed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  return vaskdfuzz::feedInput(data, size, vaskd_mld_process_input);
}
