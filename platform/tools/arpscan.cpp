// /bin/arpscan: the gateway's ARP scanner, driving Debian's arp-scan.
//   arpscan -I IFACE -r RETRIES -i INTERVAL_MS -t TIMEOUT_MS -R -f INPUT -q -z OUTPUT
// INPUT has one "IP MAC" line per host to probe; OUTPUT gets one "IP MAC" line per host that
// answered. Paths are taken under the root prefix. The probes really go on the wire.
#include "orv_prctl.h"
#include "orv_root.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

struct Options {
  const char *iface = "br0";
  const char *retries = "2";
  const char *interval = "100";
  const char *timeout = "1000";
  bool random = false;
  const char *input = nullptr;
  const char *output = nullptr;
};

bool isNumber(const char *s)
{
  if (*s == '\0')
    return false;
  for (; *s; s++)
    if (*s < '0' || *s > '9')
      return false;
  return true;
}

// Writes the IPv4 targets of the input file, one per line; returns how many.
int writeTargets(const char *input, const char *targets)
{
  FILE *in = fopen(input, "r");
  if (in == nullptr)
    return -1;
  FILE *out = fopen(targets, "w");
  if (out == nullptr) {
    fclose(in);
    return -1;
  }
  int n = 0;
  char line[256];
  while (fgets(line, sizeof(line), in)) {
    char *save = nullptr;
    char *ip = strtok_r(line, " \t\r\n", &save);
    struct in_addr a;
    // 0.0.0.0 names no host: it cannot answer.
    if (ip == nullptr || inet_pton(AF_INET, ip, &a) != 1 || a.s_addr == 0)
      continue;
    fprintf(out, "%s\n", ip);
    n++;
  }
  fclose(in);
  fclose(out);
  return n;
}

// arp-scan --plain prints "IP<tab>MAC<tab>vendor"; keep the first two fields of each answer.
void writeAnswers(const char *raw, const char *output)
{
  char tmp[ORV_PATH_MAX + 8];
  snprintf(tmp, sizeof(tmp), "%s.new", output);
  FILE *out = fopen(tmp, "w");
  if (out == nullptr)
    return;
  FILE *in = fopen(raw, "r");
  if (in) {
    char line[512];
    while (fgets(line, sizeof(line), in)) {
      char *save = nullptr;
      char *ip = strtok_r(line, " \t\r\n", &save);
      char *mac = ip ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
      struct in_addr a;
      if (mac == nullptr || inet_pton(AF_INET, ip, &a) != 1 || strlen(mac) != 17)
        continue;
      fprintf(out, "%s %s\n", ip, mac);
    }
    fclose(in);
  }
  fclose(out);
  rename(tmp, output);
}

}  // namespace

int main(int argc, char **argv)
{
  Options o;
  int c;
  while ((c = getopt(argc, argv, "I:r:i:t:Rf:qz:")) != -1) {
    switch (c) {
    case 'I': o.iface = optarg; break;
    case 'r': o.retries = optarg; break;
    case 'i': o.interval = optarg; break;
    case 't': o.timeout = optarg; break;
    case 'R': o.random = true; break;
    case 'f': o.input = optarg; break;
    case 'q': break;
    case 'z': o.output = optarg; break;
    default: fprintf(stderr, "usage: arpscan -I IFACE -r N -i MS -t MS [-R] -f INPUT [-q] -z OUTPUT\n"); return 2;
    }
  }
  if (o.input == nullptr || o.output == nullptr || !isNumber(o.retries) || !isNumber(o.interval) ||
      !isNumber(o.timeout) || o.iface[0] == '-') {
    fprintf(stderr, "arpscan: bad arguments\n");
    return 2;
  }
  char input[ORV_PATH_MAX], output[ORV_PATH_MAX], targets[ORV_PATH_MAX + 16], raw[ORV_PATH_MAX + 16];
  if (!orvRoot_path(o.input, input, sizeof(input)) || !orvRoot_path(o.output, output, sizeof(output))) {
    fprintf(stderr, "arpscan: path too long\n");
    return 2;
  }
  snprintf(targets, sizeof(targets), "%s.targets", output);
  snprintf(raw, sizeof(raw), "%s.raw", output);
  int n = writeTargets(input, targets);
  int status = 0;
  FILE *empty = fopen(raw, "w");
  if (empty)
    fclose(empty);
  if (n > 0) {
    char retry[32], interval[32], timeout[32];
    snprintf(retry, sizeof(retry), "--retry=%s", o.retries);
    snprintf(interval, sizeof(interval), "--interval=%s", o.interval);
    snprintf(timeout, sizeof(timeout), "--timeout=%s", o.timeout);
    const char *av[16];
    int k = 0;
    av[k++] = "arp-scan";
    av[k++] = "-I";
    av[k++] = o.iface;
    av[k++] = retry;
    av[k++] = interval;
    av[k++] = timeout;
    if (o.random)
      av[k++] = "--random";
    av[k++] = "--quiet";
    av[k++] = "--plain";
    av[k++] = "--file";
    av[k++] = targets;
    av[k] = nullptr;
    status = prctl_runCommandBlocking(av, raw);
    if (status != 0)
      fprintf(stderr, "arpscan: arp-scan ended with status %d\n", status);
  }
  writeAnswers(raw, output);
  unlink(targets);
  unlink(raw);
  return n < 0 ? 1 : status;
}
