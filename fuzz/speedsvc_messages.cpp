// Control messages as __recvMessage hands them on (at most 127 bytes, NUL
// terminated), and captured packets as the start-packet watch reads them.
#include "flow.h"
#include "protocol.h"

#include <stdint.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  char msg[speedsvc::kMsgSize];
  size_t n = size < sizeof(msg) - 1 ? size : sizeof(msg) - 1;
  memcpy(msg, data, n);
  msg[n] = '\0';
  char word[speedsvc::kWordSize], addr[speedsvc::kWordSize];
  uint32_t v[6], port;
  speedsvc::proto_firstWord(msg, word);
  speedsvc::proto_numbers(msg, v, 6);
  speedsvc::proto_numbers(msg, v, 1);
  speedsvc::proto_dataAck(msg, addr, &port);

  fap::StartPacket start;
  fap::flow_parseStart(data, size, &start);
  return 0;
}
