// One query: socket, destination, send, receive, parse, print.
#include "namelookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

char hoste[256];
struct hostent *hp;
int s = -1;

namespace {

// The query goes out of and the answer comes back into the same buffer.
unsigned char queryBuf[NAMELOOKUP_BUF_LEN];
// The resource pointers of the kept records point into queryBuf, so they hold only until the next
// query clears that buffer.
DnsAnswer answer;

// Closes the query's socket however namelookup returns.
class SocketGuard {
public:
  // The descriptor lives in the global s, so two queries must not overlap.
  explicit SocketGuard(int fd) { s = fd; }
  ~SocketGuard()
  {
    if (s >= 0)
      close(s);
    s = -1;
  }
  SocketGuard(const SocketGuard &) = delete;
  SocketGuard &operator=(const SocketGuard &) = delete;
};

bool resolveServer(const char *server, struct sockaddr_in *dest)
{
  // A dotted address fills sin_addr alone; the family comes from namelookup, which sets it before
  // this call.
  if (inet_pton(AF_INET, server, &dest->sin_addr) == 1)
    return true;
  // An empty name (no second server) names no host.
  if (server[0] == '\0')
    return false;
  hp = gethostbyname(server);
  // The copy below takes exactly one IPv4 address, so an entry of another family or length is
  // refused.
  if (hp == NULL || hp->h_addrtype != AF_INET || hp->h_length != (int)sizeof(dest->sin_addr) ||
      hp->h_addr_list[0] == NULL)
    return false;
  dest->sin_family = (sa_family_t)hp->h_addrtype;
  memcpy(&dest->sin_addr, hp->h_addr_list[0], sizeof(dest->sin_addr));
  return true;
}

}  // namespace

void namelookup_printAnswer(FILE *out, const char *server, const char *name, const DnsAnswer *ans)
{
  fprintf(out, "Server:  %s\n\n", server);
  fprintf(out, "Name:  %s\n", name);
  int number = 0;
  // Each kept record ends one line, but only addresses raise the number: a CNAME followed by an A
  // prints an empty line, then "Address 1".
  for (int i = 0; i < ans->answersKept; i++) {
    const RES_RECORD *r = &ans->answers[i];
    char text[48];
    uint16_t type = rr_type(r);
    if (type == T_A && r->rdataLen == 4 && inet_ntop(AF_INET, r->rdata, text, sizeof(text)))
      fprintf(out, "Address %d:  %s", ++number, text);
    else if (type == T_AAAA && r->rdataLen == 16 && inet_ntop(AF_INET6, r->rdata, text, sizeof(text)))
      fprintf(out, "Address %d:  %s", ++number, text);
    fputc('\n', out);
  }
}

int namelookup(const char *server, const char *host, int qtype)
{
  memset(queryBuf, 0, sizeof(queryBuf));
  SocketGuard guard(socket(AF_INET, SOCK_DGRAM, 0));
  if (s < 0)
    return NL_SOCKET;

  struct sockaddr_in dest;
  memset(&dest, 0, sizeof(dest));
  dest.sin_family = AF_INET;
  dest.sin_port = htons(53);
  if (!resolveServer(server, &dest))
    return NL_SERVER;

  struct timeval tv = {NAMELOOKUP_TIMEOUT_SEC, 0};
  // Connecting the UDP socket fixes the peer: send needs no address, and recv takes datagrams from
  // that server only. The time-outs must be set before send and recv, or a silent server would
  // block the program.
  if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
      setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0 ||
      connect(s, (struct sockaddr *)&dest, sizeof(dest)) != 0)
    return NL_SERVER;

  int queryLen = dns_buildQuery(queryBuf, sizeof(queryBuf), (uint16_t)getpid(), host, (uint16_t)qtype);
  if (queryLen < 0)
    return NL_SEND;
  if (send(s, queryBuf, (size_t)queryLen, 0) != queryLen)
    return NL_SEND;

  ssize_t got = recv(s, queryBuf, sizeof(queryBuf), 0);
  if (got < 0)
    return NL_RECEIVE;
  // The answer is read right behind the question that was sent.
  if (dns_parseAnswer(queryBuf, (size_t)got, (size_t)queryLen, &answer) != 0)
    return NL_RECEIVE;
  // No records still counts as success, so the callers try no further server or type.
  if (answer.ancount == 0)
    return NL_OK;
  // The block shows hoste, which holds at most 255 characters of the name, not the host argument
  // that was queried.
  namelookup_printAnswer(stdout, server, hoste, &answer);
  return NL_OK;
}
