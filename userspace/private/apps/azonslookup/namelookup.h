/* One DNS query over UDP and the block it prints. */
#ifndef AZONSLOOKUP_NAMELOOKUP_H
#define AZONSLOOKUP_NAMELOOKUP_H

#include <netdb.h>
#include <stdio.h>

#include "dnsmsg.h"

#define NAMELOOKUP_BUF_LEN 65536
#define NAMELOOKUP_TIMEOUT_SEC 10

/* Results of namelookup. */
#define NL_OK 0      /* an answer was received and parsed (records or none) */
#define NL_SERVER 1  /* the server cannot be resolved or connected to */
#define NL_SEND 3    /* the query was not sent (also: the name cannot be encoded) */
#define NL_RECEIVE 4 /* no answer within the time-out, receiving failed, or the answer is malformed */
#define NL_SOCKET 5  /* the UDP socket cannot be created */

extern char hoste[256];    /* the host name as typed, for the output */
extern struct hostent *hp; /* host entry of a server given by name */
extern int s;              /* socket of the current query */

/* Asks server (dotted IPv4 address or host name) for the qtype records of
 * host; prints the result block when the answer holds records. */
int namelookup(const char *server, const char *host, int qtype);

/* The result block of one answer, as namelookup prints it. */
void namelookup_printAnswer(FILE *out, const char *server, const char *name, const DnsAnswer *answer);

#endif
