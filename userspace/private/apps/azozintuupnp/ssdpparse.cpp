// One SSDP datagram: method, trimming of a second message, the four headers, and what the
// announcement says about the box behind it.
#include "azozintuupnp.h"
#include "orv_bytes.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

// A header value: a pointer into the datagram and its length.
struct Span {
  const char *p = nullptr;
  int len = 0;
};

struct Announcement {
  Span nt, usn, location;
  int nts = SSDP_NTS_NONE;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

const char *text(OrvBytes::Span s) { return (const char *)s.p; }

// The bytes up to the next CR or LF, or to the end.
OrvBytes::Span takeLine(OrvBytes &r)
{
  const uint8_t *p = r.here();
  size_t n = 0;
  while (n < r.left() && p[n] != '\r' && p[n] != '\n')
    n++;
  return r.take(n);
}

bool equalsNoCase(const char *p, int len, const char *word)
{
  int n = (int)strlen(word);
  return len == n && strncasecmp(p, word, (size_t)n) == 0;
}

// Case-insensitive search of word in [p, p + len).
const char *findNoCase(const char *p, int len, const char *word)
{
  int n = (int)strlen(word);
  for (int i = 0; i + n <= len; i++)
    if (strncasecmp(p + i, word, (size_t)n) == 0)
      return p + i;
  return nullptr;
}

// "NOTIFY * HTTP..." split on blanks, and nothing more on the line.
bool isNotifyRequestLine(const char *p, int len)
{
  const char *tok[4];
  int tokLen[4], n = 0, i = 0;
  while (i < len) {
    while (i < len && isBlank(p[i]))
      i++;
    if (i >= len)
      break;
    int start = i;
    while (i < len && !isBlank(p[i]))
      i++;
    if (n == 4)
      return false;
    tok[n] = p + start;
    tokLen[n] = i - start;
    n++;
  }
  return n == 3 && tokLen[0] == 6 && memcmp(tok[0], "NOTIFY", 6) == 0 && tokLen[1] == 1 && tok[1][0] == '*' &&
         tokLen[2] >= 4 && memcmp(tok[2], "HTTP", 4) == 0;
}

void parseHeaderLine(OrvBytes::Span line, Announcement *a)
{
  const char *colon = (const char *)memchr(line.p, ':', line.n);
  if (colon == nullptr)
    return;
  OrvBytes r(line);
  OrvBytes::Span name = r.take((size_t)(colon - text(line)));
  r.skip(1);
  OrvBytes::Span value = r.take(r.left());
  int nameLen = (int)name.n;
  const char *v = text(value);
  const char *end = v + value.n;
  while (v < end && isBlank(*v))
    v++;
  if (v < end && *v == '"')
    v++;
  while (end > v && isBlank(end[-1]))
    end--;
  if (end > v && end[-1] == '"')
    end--;
  int vLen = (int)(end - v);
  if (vLen <= 0)
    return;
  if (equalsNoCase(text(name), nameLen, "nt")) {
    a->nt = {v, vLen};
  } else if (equalsNoCase(text(name), nameLen, "usn")) {
    a->usn = {v, vLen};
  } else if (equalsNoCase(text(name), nameLen, "nts")) {
    if (equalsNoCase(v, vLen, "ssdp:alive"))
      a->nts = SSDP_NTS_ALIVE;
    else if (equalsNoCase(v, vLen, "ssdp:byebye"))
      a->nts = SSDP_NTS_BYEBYE;
  } else if (equalsNoCase(text(name), nameLen, "location")) {
    a->location = {v, vLen};
  }
}

// IP text: LOCATION after its 7-character scheme prefix, up to the first ':'.
bool ipFromLocation(Span loc, char *ip, int ipSize)
{
  OrvBytes r(loc.p, loc.len > 0 ? (size_t)loc.len : 0);
  if (!r.skip(7) || r.left() == 0)
    return false;
  const char *start = (const char *)r.here();
  const char *colon = (const char *)memchr(start, ':', r.left());
  if (colon == nullptr)
    return false;
  OrvBytes::Span host = r.take((size_t)(colon - start));
  int n = (int)host.n;
  if (n <= 0 || n >= ipSize)
    return false;
  memcpy(ip, host.p, (size_t)n);
  ip[n] = '\0';
  return true;
}

// MAC text: the 12 characters before the first "::" of the USN, or else up to 12 after the last
// '-' from its 6th character on. Length 0 when the USN offers neither.
int macTextFromUsn(Span usn, const char **mac)
{
  const char *dc = findNoCase(usn.p, usn.len, "::");
  if (dc != nullptr) {
    if (dc - usn.p < 12)
      return 0;
    *mac = dc - 12;
    return 12;
  }
  const char *dash = nullptr;
  for (int i = 5; i < usn.len; i++)
    if (usn.p[i] == '-')
      dash = usn.p + i;
  if (dash == nullptr)
    return 0;
  *mac = dash + 1;
  int rest = (int)(usn.p + usn.len - *mac);
  return rest < 12 ? rest : 12;
}

void handleAnnouncement(const Announcement &a, const char *senderIp, const ZintuOps *ops)
{
  if (!UPNP_azoServer(a.nt.p, a.nt.len))
    return;
  orvLog_debug("Server found \n");

  // UPNP_parseMacnIpaddr
  char ip[ZINTU_IP_TEXT_LEN + 1] = "";
  bool haveIp = ipFromLocation(a.location, ip, sizeof(ip));
  const char *macText = nullptr;
  int macLen = macTextFromUsn(a.usn, &macText);
  char mac[ZINTU_MAC_TEXT_LEN + 1] = "00:00:00:00:00:00";
  if (macLen == 0 || Conv_macString(macText, macLen, mac, sizeof(mac)) != 0) {
    orvLog_debug("Invalid MAC address");
    return;
  }
  orvLog_debug("\n [Mac addr=%s and len=%d] [Ipaddr=%s and len=%d]\n", mac, (int)strlen(mac), ip, (int)strlen(ip));
  // Without an address the box could not be registered.
  if (!haveIp) {
    orvLog_debug("no IPv4 address and port in LOCATION, ignored");
    return;
  }
  // Any LAN device could otherwise aim the gateway at a third party, or have a box registered
  // under an address it does not own.
  if (senderIp == nullptr || strcmp(ip, senderIp) != 0) {
    orvLog_debug("LOCATION host %s is not the sender %s, ignored", ip, senderIp ? senderIp : "");
    return;
  }

  // The bridge does no reverse-path filtering: the MAC the box claims must be the one that
  // answers for the sender's address, or any LAN host could take over a box's entry.
  char senderMac[ZINTU_MAC_TEXT_LEN + 1] = "";
  int known = ops->senderMac(senderIp, senderMac, sizeof(senderMac));
  if (known <= 0) {
    orvLog_debug("sender %s is not a resolved neighbour on " ZINTU_LAN_IF " yet, ignored", senderIp);
    return;
  }
  if (strcmp(senderMac, mac) != 0) {
    orvLog_notice("USN MAC %s is not the MAC %s of the sender %s, ignored", mac, senderMac, senderIp);
    return;
  }

  if (ops->queryZintudevice(mac, ip) == 1) {
    orvLog_debug("\n Device entry present \n");
    return;
  }
  char *descURL = (char *)malloc((size_t)a.location.len + 1);
  if (descURL == nullptr) {
    orvLog_error("malloc error");
    return;
  }
  memcpy(descURL, a.location.p, (size_t)a.location.len);
  descURL[a.location.len] = '\0';
  orvLog_debug("descURL - %s", descURL);
  DescResult result;
  memset(&result, 0, sizeof(result));
  if (ops->getDeviceDescription(descURL, ip, &result) != 0) {
    orvLog_error("could not get device description");
  } else if (strcasecmp(result.committed.modelName, ZINTU_MODEL_NAME) == 0) {
    orvLog_debug(" It is AZO+HD Device add to zintu list \n");
    if (ops->addAzoZintuDevice(ip, 1, mac, 1) != 0)
      orvLog_error(" Error Adding AZO+HD Device \n");
  } else {
    orvLog_debug(" It is  not AZO+HD Device \n");
  }
  free(descURL);
}

}  // namespace

int UPNP_azoServer(const char *nt, int ntLen)
{
  return nt != nullptr &&
         (findNoCase(nt, ntLen, "AzoServe") != nullptr || findNoCase(nt, ntLen, "AzoControl") != nullptr);
}

int Conv_macString(const char *in, int inLen, char *out, int outSize)
{
  if (inLen != 12) {
    orvLog_debug("Expected MAC address length is %d characters but got olny %d characters", 12, inLen);
    return -1;
  }
  if (outSize < ZINTU_MAC_TEXT_LEN + 1)
    return -1;
  for (int i = 0; i < 12; i++)
    if (!isxdigit((unsigned char)in[i]))
      return -1;
  int o = 0;
  for (int i = 0; i < 12; i++) {
    out[o++] = (char)tolower((unsigned char)in[i]);
    if (i % 2 == 1 && i < 11)
      out[o++] = ':';
  }
  out[o] = '\0';
  return 0;
}

// Zeroes a second message of the same datagram; returns the length that is left.
int FrameSSDPPacket(char *buf, int len)
{
  OrvBytes r(buf, len > 0 ? (size_t)len : 0);
  while (r.left() > 0) {
    takeLine(r);
    OrvBytes::Span eol = r.take(r.left() >= 2 ? 2 : 1);
    // Each line behind a CR LF may be the request line of another message.
    if (eol.n != 2 || eol.p[0] != '\r' || eol.p[1] != '\n') {
      if (eol.n == 2)
        r.seek(r.pos() - 1);
      continue;
    }
    size_t at = r.pos();
    OrvBytes rest(r.here(), r.left());
    OrvBytes::Span line = takeLine(rest);
    if (isNotifyRequestLine(text(line), (int)line.n)) {
      memset(buf + at, 0, (size_t)len - at);
      orvLog_debug(" SSDP packet trimmed, ignoring further SSDP messages ");
      return (int)at;
    }
  }
  return len;
}

void ParseSSDPPacket(char *buf, int len, const char *senderIp, const ZintuOps *ops)
{
  if (buf == nullptr || len <= 0)
    return;
  // The datagram is text: a NUL ends it.
  len = (int)strnlen(buf, (size_t)len);
  int m = 0;
  while (m < len && (isalpha((unsigned char)buf[m]) || buf[m] == '-'))
    m++;
  if (m != 6 || memcmp(buf, "NOTIFY", 6) != 0) {
    orvLog_debug("Method Not NOTIFY, ignore it ");
    return;
  }
  len = FrameSSDPPacket(buf, len);

  Announcement a;
  OrvBytes r(buf, (size_t)len);
  while (r.left() > 0) {
    OrvBytes::Span line = takeLine(r);
    if (line.n > 0)
      parseHeaderLine(line, &a);
    r.skip(1);  // the CR or LF that ends it
  }
  if (a.nt.p == nullptr || a.usn.p == nullptr || a.location.p == nullptr || a.nts != SSDP_NTS_ALIVE)
    return;
  handleAnnouncement(a, senderIp, ops);
}
