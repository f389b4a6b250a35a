// One nf_tables transaction built by hand: messages with their attributes between a batch's
// begin and end, sent in one datagram, applied by the kernel all or nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace fcctl {

class NfBatch {
public:
  NfBatch();

  // Starts a message of type NFT_MSG_* with the given flags (NLM_F_REQUEST and NLM_F_ACK are
  // added) in a table of family NFPROTO_*.
  void message(uint16_t type, uint16_t flags, uint8_t family);
  void putString(uint16_t type, const char *s);
  // Netlink numbers of nf_tables are big-endian.
  void putU32(uint16_t type, uint32_t value);
  void putBytes(uint16_t type, const void *data, size_t len);
  // A nested attribute: the attributes put until its end are inside it.
  size_t beginNest(uint16_t type);
  void endNest(size_t at);

  // Sends the transaction on a NETLINK_NETFILTER socket and waits for the kernel's answer to
  // each message; false with the first refusal's reason in *error.
  bool commit(int fd, std::string *error);

private:
  void put(const void *data, size_t len);
  void endMessage();

  std::vector<char> buf_;
  size_t msgAt_ = 0;
  uint32_t beginSeq_ = 0, firstSeq_ = 0;
  unsigned messages_ = 0;
};

}  // namespace fcctl
