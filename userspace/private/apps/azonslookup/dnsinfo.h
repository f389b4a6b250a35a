/* The DNS servers the gateway uses, as /var/dnsinfo.conf gives them. */
#ifndef AZONSLOOKUP_DNSINFO_H
#define AZONSLOOKUP_DNSINFO_H

#define DNSINFO_FILE "/var/dnsinfo.conf"
#define DNSINFO_SERVER_LEN 64 /* per server, terminator included */
#define DNSINFO_LINE_LEN 256  /* the first line, line end included */

/* Picks server 1 and server 2 (DNSINFO_SERVER_LEN bytes each, zero-filled
 * here) out of one line: fields split at every ',' and ';', the first two
 * skipped, then every "0.0.0.0" and "127.0.0.1" skipped. */
void dnsinfo_parseServers(const char *line, char *server1, char *server2);

/* Reads the first line of the file at path (already rooted) and picks the
 * servers from it. Returns 0, or -1 when the file cannot be opened. */
int dnsinfo_readServers(const char *path, char *server1, char *server2);

#endif
