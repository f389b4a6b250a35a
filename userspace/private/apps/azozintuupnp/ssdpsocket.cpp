// The SSDP socket: UDP 1900 on every address, member of the SSDP group on the LAN interface.
#include "azozintuupnp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Receives SSDP announcements for the daemon. The open function binds the port and joins the group
// on the interface that owns routerIp, closing the socket and returning -1 if a step fails. The
// receive function then takes one datagram per call, drops those sent from the router's own
// address and hands the rest, with the sender's address, to ParseSSDPPacket, which holds the
// LOCATION host against it.
int OpenAndConfSSDPReceiveSocket(const char *routerIp)
{
  int s = socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    printf("socket(udp): %m\n");
    return -1;
  }
  int on = 1;
  // Lets the bind succeed beside another UDP socket on port 1900 that sets the same option.
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
    printf("Setting SO_REUSEADDR error\n");
    close(s);
    return -1;
  }
  printf("Setting SO_REUSEADDR...OK.\n");
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(SSDP_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
    printf("bind(udp%s): %m\n", "");
    close(s);
    return -1;
  }
  struct ip_mreq mreq = {};
  mreq.imr_multiaddr.s_addr = inet_addr(SSDP_MCAST_ADDR);
  if (inet_pton(AF_INET, routerIp, &mreq.imr_interface) != 1 ||
      setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0) {
    printf("setsockopt(udp, IP_ADD_MEMBERSHIP)(%s): %m\n", routerIp);
    printf("Failed to add membership for interface %s. EXITING\n", routerIp);
    close(s);
    return -1;
  }
  printf(" MUlticase Member ship added \n");
  fflush(stdout);
  return s;
}

void upnpReceiveSSDPMessages(int sock, const char *routerIp, const ZintuOps *ops)
{
  // One more byte than the largest datagram, so the text is always terminated.
  char buf[SSDP_MAX_DATAGRAM + 1];
  struct sockaddr_in from = {};
  socklen_t fromLen = sizeof(from);
  // A longer datagram is cut to 1500 bytes. Further datagrams stay queued, and the select in
  // mainLoop reports them on its next round.
  ssize_t n = recvfrom(sock, buf, SSDP_MAX_DATAGRAM, 0, (struct sockaddr *)&from, &fromLen);
  if (n < 0) {
    orvLog_error("Error - Receving SSDP Message \n");
    return;
  }
  buf[n] = '\0';
  char sender[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, sender, sizeof(sender));
  if (strcmp(sender, routerIp) == 0) {
    orvLog_debug(" Received SSDP messages from Router IP Ignoring them");
    return;
  }
  ParseSSDPPacket(buf, (int)n, sender, ops);
}
