// azozintuupnp: recognises the operator's set-top boxes from their SSDP announcements and
// registers them in the framework's set-top box registry.
#pragma once

#include "orv.h"
#include "orv_owners.h"

#define SSDP_PORT 1900
#define SSDP_MCAST_ADDR "239.255.255.250"
#define SSDP_MAX_DATAGRAM 1500
#define ZINTU_PID_FILE "/var/zintuupnp.pid"
#define ZINTU_MAC_TEXT_LEN 17
#define ZINTU_IP_TEXT_LEN 15
#define ZINTU_DESC_FIELD_LEN 128 /* 127 characters and the terminator */
#define ZINTU_MODEL_NAME "AZO+HD"
#define ZINTU_STATS_INTERVAL_SECS 5
// Bounds of one description fetch: a box's description is a few kB.
#define ZINTU_DESC_MAX_BODY 65536
#define ZINTU_DESC_MAX_HEADER 8192
#define ZINTU_CHUNK_LINE_MAX 256
#define ZINTU_DESC_DEADLINE_MS 10000
#define ZINTU_READ_WAIT_MS 5000
#define ZINTU_LAN_IF "br0"

#include <string>

// Kinds of the NTS header.
enum { SSDP_NTS_NONE = -1, SSDP_NTS_ALIVE = 1, SSDP_NTS_BYEBYE = 2 };

// The four description fields we look at.
struct DescFields {
  char deviceType[ZINTU_DESC_FIELD_LEN];
  char modelName[ZINTU_DESC_FIELD_LEN];
  char modelNumber[ZINTU_DESC_FIELD_LEN];
  char manufacturer[ZINTU_DESC_FIELD_LEN];
};

// What the description parse leaves: the working set filled while parsing, the committed set
// copied from it at the end tags of device elements.
struct DescResult {
  char cureltname[ZINTU_DESC_FIELD_LEN];
  DescFields working;
  DescFields committed;
};

// What the handling of an announcement does beyond parsing; a table so that tests and the
// fuzz target can stand in for the registry and the network.
struct ZintuOps {
  // 1 when the registry holds this box.
  int (*queryZintudevice)(const char *mac, const char *ip);
  // 0 when the description at url (whose host must be expectedHost) was fetched and parsed.
  int (*getDeviceDescription)(const char *url, const char *expectedHost, DescResult *result);
  // 0 when the box was registered.
  int (*addAzoZintuDevice)(const char *ip, int add, const char *mac, int isZintu);
  // The MAC text of the sender's neighbour entry on the LAN bridge: 1 with it, 0 when the
  // kernel has none resolved (it is then asked to resolve one), -1 on a failure.
  int (*senderMac)(const char *ip, char *mac, int macSize);
};
extern const ZintuOps g_zintuOps;

// httpreader.cpp: an HTTP response fed as it arrives, its body capped at ZINTU_DESC_MAX_BODY.
class HttpReader {
public:
  enum Result { HTTP_MORE, HTTP_DONE, HTTP_TOO_LARGE, HTTP_BAD };
  Result feed(const char *p, size_t n);
  // The peer closed, or stopped sending for a read's wait.
  Result end();
  const std::string &body() const { return body_; }

private:
  enum State { HEADERS, BODY_LENGTH, CHUNK_SIZE, CHUNK_DATA, CHUNK_END, UNTIL_CLOSE, DONE, FAILED };
  void headerLine(const std::string &line);
  Result startBody();
  Result append(const char *p, size_t n);
  Result chunkSizeLine();
  State state_ = HEADERS;
  std::string head_, line_, body_;
  bool chunked_ = false, haveLength_ = false, tooLarge_ = false, bad_ = false;
  size_t length_ = 0, chunkLeft_ = 0;
};

// ssdpparse.cpp
void ParseSSDPPacket(char *buf, int len, const char *senderIp, const ZintuOps *ops);
int FrameSSDPPacket(char *buf, int len);
int UPNP_azoServer(const char *nt, int ntLen);
// Conv_macString: 12 hex digits to "aa:bb:cc:dd:ee:ff"; 0 on success.
int Conv_macString(const char *in, int inLen, char *out, int outSize);

// zintulist.cpp
int UPNP_QueryAzoList(const char *mac, const char *ip);
int queryZintudevice(const char *mac, const char *ip);
int addAzoZintuDevice(const char *ip, int add, const char *mac, int isZintu);

// description.cpp
int UPNP_GetDeviceDescription(const char *url, const char *expectedHost, DescResult *result);
// The body of the response to GET path from host:port, malloc'ed (free() it), or null.
char *miniwget3(const char *host, unsigned short port, const char *path, int *size);
int connecthostport(const char *host, unsigned short port);
// Parses a description body into result with the three callbacks.
void parseDescription(const char *body, int size, DescResult *result);

// descparse.cpp: the parser's callbacks (ours, beside miniupnpc's own of the same names).
namespace zintu {
void IGDstartelt(void *d, const char *name, int l);
void IGDendelt(void *d, const char *name, int l);
void IGDdata(void *d, const char *data, int l);
}  // namespace zintu

// ssdpsocket.cpp
int OpenAndConfSSDPReceiveSocket(const char *routerIp);
void upnpReceiveSSDPMessages(int sock, const char *routerIp, const ZintuOps *ops);
// The sender's neighbour entry on the LAN bridge the socket was opened for (ZintuOps::senderMac).
int lanSenderMac(const char *ip, char *mac, int macSize);

// neighbour.cpp
// The kernel's neighbour entry of ip on ifindex: 1 with its MAC text when resolved, 0 when
// there is none or it is not resolved, -1 on a failure.
int lanNeighbourMac(int ifindex, const char *ip, char *mac, int macSize);
// Has the kernel resolve ip on ifindex, so that a later datagram finds the entry.
void lanNeighbourResolve(int ifindex, const char *ip);
