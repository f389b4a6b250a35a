/*
 * Collects nf_tables changes in one byte buffer and trades them with the kernel as a single
 * netlink datagram. The constructor writes the begin mark, then each message is followed by the
 * attributes put after it. A length is unknown while its header is written, so messages and nests
 * are patched once they end. They are remembered by offset, not by pointer, because the buffer may
 * move as it grows. commit closes the last message, adds the end mark and pairs the answers with
 * the messages by sequence number.
 */
#include "nfbatch.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>

namespace fcctl {
namespace {

// Message numbers of this process (batches are built under fcctl's lock).
uint32_t g_seq;

// The batch's begin or end: a bare message that names the nf_tables subsystem.
void batchMark(std::vector<char> &buf, uint16_t type, uint32_t seq)
{
  struct {
    nlmsghdr nh;
    nfgenmsg g;
  } m = {};
  m.nh.nlmsg_len = NLMSG_LENGTH(sizeof(nfgenmsg));
  m.nh.nlmsg_type = type;
  m.nh.nlmsg_flags = NLM_F_REQUEST;
  m.nh.nlmsg_seq = seq;
  m.g.nfgen_family = AF_UNSPEC;
  m.g.version = NFNETLINK_V0;
  // Goes out big-endian, while the netlink header's own fields stay in host order.
  m.g.res_id = htons(NFNL_SUBSYS_NFTABLES);
  const char *p = (const char *)&m;
  buf.insert(buf.end(), p, p + NLMSG_ALIGN(m.nh.nlmsg_len));
}

}  // namespace

NfBatch::NfBatch()
{
  buf_.reserve(4096);
  beginSeq_ = ++g_seq;
  batchMark(buf_, NFNL_MSG_BATCH_BEGIN, beginSeq_);
  // With g_seq at 10, the begin mark takes 11 and the first message 12.
  firstSeq_ = beginSeq_ + 1;
}

void NfBatch::put(const void *data, size_t len)
{
  const char *p = (const char *)data;
  buf_.insert(buf_.end(), p, p + len);
  buf_.resize(NLMSG_ALIGN(buf_.size()), 0);
}

void NfBatch::endMessage()
{
  // Zero can mean "none open" because the begin mark occupies offset 0.
  if (msgAt_ == 0)
    return;
  uint32_t len = (uint32_t)(buf_.size() - msgAt_);
  memcpy(&buf_[msgAt_] + offsetof(nlmsghdr, nlmsg_len), &len, sizeof(len));
  msgAt_ = 0;
}

void NfBatch::message(uint16_t type, uint16_t flags, uint8_t family)
{
  // Must come before the new header: the open message's length is measured to the buffer's present
  // end.
  endMessage();
  msgAt_ = buf_.size();
  nlmsghdr nh = {};
  nh.nlmsg_type = (uint16_t)((NFNL_SUBSYS_NFTABLES << 8) | type);
  nh.nlmsg_flags = (uint16_t)(NLM_F_REQUEST | NLM_F_ACK | flags);
  nh.nlmsg_seq = ++g_seq;
  put(&nh, sizeof(nh));
  nfgenmsg g = {};
  g.nfgen_family = family;
  g.version = NFNETLINK_V0;
  put(&g, sizeof(g));
  messages_++;
}

void NfBatch::putBytes(uint16_t type, const void *data, size_t len)
{
  nlattr a = {};
  a.nla_type = type;
  // The length leaves out the padding: 5 payload bytes give 9, though 12 bytes are used.
  a.nla_len = (uint16_t)(NLA_HDRLEN + len);
  put(&a, sizeof(a));
  size_t at = buf_.size();
  buf_.resize(at + NLA_ALIGN(len), 0);
  memcpy(&buf_[at], data, len);
}

void NfBatch::putString(uint16_t type, const char *s) { putBytes(type, s, strlen(s) + 1); }

void NfBatch::putU32(uint16_t type, uint32_t value)
{
  uint32_t be = htonl(value);
  putBytes(type, &be, sizeof(be));
}

size_t NfBatch::beginNest(uint16_t type)
{
  size_t at = buf_.size();
  nlattr a = {};
  a.nla_type = (uint16_t)(type | NLA_F_NESTED);
  put(&a, sizeof(a));
  return at;
}

// Call it before putting anything that belongs outside the nest, since all bytes from its header
// to the buffer's end are counted.
void NfBatch::endNest(size_t at)
{
  uint16_t len = (uint16_t)(buf_.size() - at);
  memcpy(&buf_[at] + offsetof(nlattr, nla_len), &len, sizeof(len));
}

bool NfBatch::commit(int fd, std::string *error)
{
  endMessage();
  // Taken before the end mark uses up a number, so an answer to that mark falls outside the
  // messages' range.
  uint32_t lastSeq = g_seq;
  batchMark(buf_, NFNL_MSG_BATCH_END, ++g_seq);
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, buf_.data(), buf_.size(), 0, (sockaddr *)&kernel, sizeof(kernel)) != (ssize_t)buf_.size()) {
    *error = strerror(errno);
    return false;
  }
  // Every message asked for an answer: a refusal of one undoes the whole batch, and the kernel
  // still answers each. A refused batch as a whole (no CAP_NET_ADMIN) is answered once, under
  // the begin's number.
  unsigned answered = 0;
  int refused = 0;
  alignas(nlmsghdr) char buf[8192];
  while (answered < messages_) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      *error = n < 0 ? strerror(errno) : "no answer";
      return false;
    }
    for (nlmsghdr *nh = (nlmsghdr *)buf; NLMSG_OK(nh, (unsigned)n); nh = NLMSG_NEXT(nh, n)) {
      // Passes over answers to an earlier batch still waiting on the socket.
      if (nh->nlmsg_seq < beginSeq_ || nh->nlmsg_seq > g_seq || nh->nlmsg_type != NLMSG_ERROR ||
          nh->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
        continue;
      const nlmsgerr *e = (const nlmsgerr *)NLMSG_DATA(nh);
      if (nh->nlmsg_seq < firstSeq_ || nh->nlmsg_seq > lastSeq) {
        *error = strerror(e->error != 0 ? -e->error : EPROTO);
        return false;
      }
      // Keeps the first reason but reads on, so that the remaining answers do not stay queued for
      // the next commit.
      if (e->error != 0 && refused == 0)
        refused = -e->error;
      answered++;
    }
  }
  if (refused != 0) {
    *error = strerror(refused);
    return false;
  }
  return true;
}

}  // namespace fcctl
