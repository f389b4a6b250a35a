/*
 * Moves DHCP traffic between network namespaces and turns it into values a test can compare:
 * dnsmasq or a hand-built server answers, tcpdump records the exchange to a file, and parsePcap()
 * decodes that file afresh on each query. The daemon runs under a pivd test bed in which ovk and
 * wan are entities that receive its status messages and send it link events. The server and
 * capture constructors report failure by leaving ok_ false, so callers check ok() first. Gateway
 * needs start() before startDaemon(), because settle() and link() go through wan, which start()
 * creates.
 */
#include "dhcplab.h"
#include "azodhcpc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvtest;

namespace dhcplab {

Dnsmasq::Dnsmasq(const NetNs &ns, const std::string &ifName, const std::string &range,
                 const std::vector<std::string> &extra, const std::string &dir)
{
  log_ = dir + "/dnsmasq-" + ifName + ".log";
  std::string leases = dir + "/dnsmasq-" + ifName + ".leases";
  // Emptying the file makes a second server with the same dir and interface start without the
  // leases of the first.
  writeFile(leases, "");
  // Staying in the foreground keeps the server under proc_. The empty configuration file keeps the
  // host's settings out, and port 0 turns DNS off.
  std::vector<std::string> argv = {"/usr/bin/env",
                                   "ip",
                                   "netns",
                                   "exec",
                                   ns.name(),
                                   "dnsmasq",
                                   "--keep-in-foreground",
                                   "--conf-file=/dev/null",
                                   "--port=0",
                                   "--interface=" + ifName,
                                   "--bind-interfaces",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--user=root",
                                   "--group=root",
                                   "--pid-file=",
                                   "--log-dhcp",
                                   "--no-ping",
                                   "--log-facility=" + log_,
                                   "--dhcp-leasefile=" + leases,
                                   "--dhcp-range=" + range};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!proc_.start(argv))
    return;
  // The server counts as ready once UDP port 67 is bound in ns. The blank after 67 in the pattern
  // keeps ports such as 670 from matching.
  ok_ = eventually([&] { return ns.run("ss -lnu | grep -q ':67 '") == 0; }, 10000);
}

// Tests may stop the server themselves; the checks turn the destructor's later call into a no-op.
void Dnsmasq::stop()
{
  if (proc_.pid() > 0 && proc_.running())
    proc_.stop();
}

std::string Dnsmasq::log() const { return readFile(log_); }

FaultyServer::FaultyServer(const NetNs &ns, const std::string &ifName, Answer answer) : answer_(std::move(answer))
{
  int s = -1;
  {
    // A socket stays in the namespace it was created in, so only this call has to be made inside
    // ns; bind() and the serving thread work from outside.
    EnterNetNs in(ns);
    if (in.ok())
      s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  int one = 1;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(67);
  if (s < 0 || setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0 ||
      setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, ifName.c_str(), (socklen_t)ifName.size()) != 0 ||
      bind(s, (struct sockaddr *)&a, sizeof(a)) != 0) {
    if (s >= 0)
      close(s);
    return;
  }
  ok_ = true;
  // From here the thread owns the socket and closes it once serve() returns.
  thread_ = std::thread([this, s] {
    serve(s);
    close(s);
  });
}

// The join has to finish before the members go, as the thread uses answer_ and the counters. It
// waits for the current poll of at most 50 ms plus a reply in progress.
FaultyServer::~FaultyServer()
{
  stop_ = true;
  if (thread_.joinable())
    thread_.join();
}

void FaultyServer::serve(int fd)
{
  while (!stop_) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0)
      continue;
    uint8_t in[1500];
    ssize_t n = recv(fd, in, sizeof(in), 0);
    // Three bytes behind the fixed part are the least that hold option 53: code, length and value.
    if (n < DHCP_FIXED_PART + 3)
      continue;
    // Option 53 of the request; the client always puts it first.
    const uint8_t *o = in + DHCP_FIXED_PART;
    if (o[0] != DHCP_MESSAGE_TYPE || o[1] != 1)
      continue;
    int type = o[2];
    if (type != DHCP_MESSAGE_TYPE_DISCOVER && type != DHCP_MESSAGE_TYPE_REQUEST)
      continue;
    (type == DHCP_MESSAGE_TYPE_DISCOVER ? discovers_ : requests_)++;
    // The answer function runs on the server's thread, so state it shares with the test needs
    // synchronising. The counter has already moved, so a request left unanswered with send = false
    // counts too.
    Reply r = answer_(type);
    if (!r.send)
      continue;
    std::vector<uint8_t> out(DHCP_FIXED_PART, 0);
    out[0] = 2;  // BOOTREPLY
    out[1] = 1;
    out[2] = 6;
    memcpy(&out[4], in + 4, 4);  // xid
    uint32_t yi = htonl(r.yiaddr);
    memcpy(&out[16], &yi, 4);
    memcpy(&out[28], in + 28, 16);  // chaddr
    uint32_t cookie = htonl(DHCP_MAGIC);
    memcpy(&out[236], &cookie, 4);
    // Options go out unchecked, which lets a test send malformed lengths or leave out END.
    out.insert(out.end(), r.options.begin(), r.options.end());
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(68);
    to.sin_addr.s_addr = INADDR_BROADCAST;
    sendto(fd, out.data(), out.size(), 0, (struct sockaddr *)&to, sizeof(to));
  }
}

// The length field is one byte, so data must not exceed 255 bytes.
std::vector<uint8_t> opt(int code, const std::vector<uint8_t> &data)
{
  std::vector<uint8_t> o = {(uint8_t)code, (uint8_t)data.size()};
  o.insert(o.end(), data.begin(), data.end());
  return o;
}

// Writes the value in network order: opt32(51, 3600) gives 51, 4, 0, 0, 14, 16.
std::vector<uint8_t> opt32(int code, uint32_t v)
{
  return opt(code, {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v});
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An absent option and one without data both give an empty string; look in options to tell them
// apart.
std::string WireDhcp::text(int code) const
{
  auto it = options.find(code);
  return it == options.end() ? std::string() : std::string(it->second.begin(), it->second.end());
}

namespace {
std::string ipText(const uint8_t *p)
{
  char b[20];
  snprintf(b, sizeof(b), "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
  return b;
}
uint32_t rd32(const uint8_t *p, bool swap)
{
  uint32_t v;
  memcpy(&v, p, 4);
  return swap ? __builtin_bswap32(v) : v;
}
}  // namespace

// Steps over the 24-byte file header, then over records of a 16-byte header plus caplen bytes.
// Frames that are not IPv4/UDP or are too short for DHCP are skipped.
std::vector<WireDhcp> parsePcap(const std::string &s)
{
  std::vector<WireDhcp> out;
  if (s.size() < 24)
    return out;
  const uint8_t *b = (const uint8_t *)s.data();
  // The magic number reads reversed when the file was written in the other byte order; the record
  // lengths then need swapping as well.
  bool swap = rd32(b, false) == 0xd4c3b2a1;
  size_t at = 24;
  while (at + 16 <= s.size()) {
    uint32_t caplen = rd32(b + at + 8, swap);
    at += 16;
    // tcpdump may still be writing, so an incomplete last record ends the walk and the messages
    // before it are returned.
    if (at + caplen > s.size())
      break;
    const uint8_t *f = b + at;
    at += caplen;
    if (caplen < 14 + 20 + 8 + 240 || f[12] != 0x08 || f[13] != 0x00)
      continue;
    const uint8_t *ip = f + 14;
    // The header length counts 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24. IP options push
    // the DHCP part back, hence the second length check below.
    int ihl = (ip[0] & 15) * 4;
    if (ip[9] != 17)
      continue;
    const uint8_t *udp = ip + ihl;
    const uint8_t *d = udp + 8;
    const uint8_t *end = f + caplen;
    if (d + 240 > end)
      continue;
    WireDhcp w;
    memcpy(w.dstMac, f, 6);
    w.srcIp = ipText(ip + 12);
    w.dstIp = ipText(ip + 16);
    w.srcPort = (udp[0] << 8) | udp[1];
    w.dstPort = (udp[2] << 8) | udp[3];
    // The xid stays in wire order, so compare it with a network-order value.
    memcpy(&w.xid, d + 4, 4);
    w.ciaddr = ipText(d + 12);
    w.yiaddr = ipText(d + 16);
    const uint8_t *o = d + 240;
    while (o < end && *o != 255) {
      // Padding is a single byte with no length behind it.
      if (*o == 0) {
        o++;
        continue;
      }
      if (o + 2 > end || o + 2 + o[1] > end)
        break;
      w.order.push_back(o[0]);
      // A repeated code appears twice in order, but the map keeps the data of the last one.
      w.options[o[0]] = std::vector<uint8_t>(o + 2, o + 2 + o[1]);
      o += 2 + o[1];
    }
    if (w.options.count(53) && !w.options[53].empty())
      w.type = w.options[53][0];
    out.push_back(w);
  }
  return out;
}

Capture::Capture(const NetNs &ns, const std::string &ifName, const std::string &dir)
{
  file_ = dir + "/wire-" + ns.name() + "-" + ifName + ".pcap";
  // -Z root: the file is written as root, also in folders only root may enter.
  if (!proc_.start({"/usr/bin/env", "ip", "netns", "exec", ns.name(), "tcpdump", "-Z", "root", "-i", ifName, "-U",
                    "-n", "-s", "2048", "-w", file_, "udp port 67 or udp port 68"}))
    return;
  // Waiting for tcpdump's own notice ensures that packets sent after the constructor are not
  // missed.
  ok_ = proc_.waitForOutput("listening on", 5000);
}

Capture::~Capture()
{
  if (proc_.pid() > 0 && proc_.running())
    proc_.stop();
}

std::vector<WireDhcp> Capture::messages() const { return parsePcap(readFile(file_)); }

// Counts from the start of the capture, not from the call: to wait for a second DISCOVER after one
// was seen, pass count 2.
bool Capture::waitFor(int type, int timeoutMs, size_t count) const
{
  return eventually(
      [&] {
        size_t n = 0;
        for (auto &m : messages())
          n += m.type == type;
        return n >= count;
      },
      timeoutMs);
}

linkUpDownMsgBody linkBody(bool isDSL, bool dhcpcRequired, const std::string &name)
{
  linkUpDownMsgBody b = {};
  b.isDSL = isDSL;
  b.dhcpcRequired = dhcpcRequired;
  snprintf(b.layer2InterfaceName, sizeof(b.layer2InterfaceName), "%s", name.c_str());
  return b;
}

Gateway::Gateway(const std::string &defaults) : bed(defaults, "41 dhcp6c multi dhcp6c\n") {}

Gateway::~Gateway()
{
  // The daemon has to end before its log is read, because leak reports are written at exit.
  if (daemon && daemon->running())
    daemon->stop();
  // In the sanitizer builds the daemon's own reports land in its log, not in the test's.
  std::string text = log();
  for (const char *report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
    if (text.find(report) != std::string::npos)
      ADD_FAILURE() << "azodhcpc: " << report << "\n" << text;
}

void Gateway::setWanMode(int mode) { bed.setField(MDMOID_AZO_WAN_MODE, iid(), "wanMode", std::to_string(mode)); }

bool Gateway::start(int wanMode)
{
  if (!bed.start())
    return false;
  ovk = bed.entity(EID_OVK);
  wan = bed.entity(EID_TOOL_FIRST + 5);
  // The mode is stored before startDaemon(), so the daemon finds it when it starts.
  setWanMode(wanMode);
  return ovk && wan;
}

bool Gateway::startDaemon(const NetNs *ns, bool debug)
{
  daemon = bed.run("azodhcpc", {"-m", "0"}, ns);
  if (!daemon)
    return false;
  return settle(debug ? LOG_LEVEL_DEBUG : LOG_LEVEL_ERR);
}

// A refused request is retried every 50 ms, while an unanswered one fails at once. As each request
// may itself wait timeoutMs, the whole call can take nearly twice that. It also sets the log
// level, so a plain settle() switches debug on.
bool Gateway::settle(UINT32 level, UINT32 timeoutMs)
{
  // Until the daemon is on the bus pivd refuses requests for it at once.
  uint64_t end = nowMs() + timeoutMs;
  do {
    OrvRet r = wan->request(EID_AZODHCPC, ORV_MSG_SET_LOG_LEVEL, level, nullptr, 0, timeoutMs);
    if (r == ORVRET_SUCCESS)
      return true;
    if (r == ORVRET_TIMED_OUT)
      return false;
    sleepMs(50);
  } while (nowMs() < end);
  return false;
}

OrvRet Gateway::link(OrvMsgType type, bool isDSL, bool dhcpcRequired, const std::string &name)
{
  linkUpDownMsgBody b = linkBody(isDSL, dhcpcRequired, name);
  return wan->sendEvent(type, 0, &b, sizeof(b));
}

// Takes one message off the queue. If it fails a check it is consumed all the same, body stays
// untouched, and the result looks like a timeout.
bool Gateway::status(AzoDhcpcStateChangedMsgBody *body, int timeoutMs)
{
  OrvMsgHeader *m = ovk->receiveType(ORV_MSG_DHCPC_STATE_CHANGED, timeoutMs);
  if (m == nullptr)
    return false;
  bool ok = m->dataLength == sizeof(*body) && m->src == EID_AZODHCPC && m->dst == EID_OVK && m->flags.event &&
            m->wordData == 0;
  if (ok)
    memcpy(body, m + 1, sizeof(*body));
  orvMem_free(m);
  return ok;
}

// Searches the whole log, so a line from an earlier step satisfies it at once; use countOf() to
// see a repeat.
bool Gateway::waitForLog(const std::string &text, int timeoutMs) const
{
  return eventually([&] { return log().find(text) != std::string::npos; }, timeoutMs);
}

std::string dotted(uint32_t a)
{
  char b[20];
  snprintf(b, sizeof(b), "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return b;
}

// Replaces the first match only. If from is not found, the defaults come back unchanged and
// nothing reports it.
std::string defaultsWith(const std::string &from, const std::string &to)
{
  std::string d = readFile(sourcePath("etc/defaults.json"));
  size_t at = d.find(from);
  if (at != std::string::npos)
    d.replace(at, from.size(), to);
  return d;
}

// Overlapping matches count: "aa" occurs twice in "aaa".
size_t countOf(const std::string &text, const std::string &needle)
{
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    n++;
  return n;
}

}  // namespace dhcplab
