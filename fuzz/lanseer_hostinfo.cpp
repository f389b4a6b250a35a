// Host-info records as the bus hands them to lanseer (any length, any bytes), applied to a
// real data model: a pivd of the target's own in a temporary root. The first two bytes pick
// the record's length and sender.
#include "lanseer.h"

#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// Stays -1 until the fork; stopPivd signals only a positive pid, as kill with 0 or -1 would reach
// a whole group of processes.
static pid_t gPivd = -1;
static std::string gRoot;

// Runs at exit. The child is reaped before its root is removed, so it can't write there during the
// removal.
static void stopPivd()
{
  if (gPivd > 0) {
    kill(gPivd, SIGTERM);
    waitpid(gPivd, nullptr, 0);
    gPivd = -1;
  }
  if (!gRoot.empty()) {
    std::string cmd = "rm -rf '" + gRoot + "'";
    if (system(cmd.c_str()) != 0)
      fprintf(stderr, "could not remove %s\n", gRoot.c_str());
  }
}

static int noCommand(const char *, const char *const[], const char *) { return 0; }

static bool startPivd()
{
  char self[512];
  // readlink adds no terminator, so one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0)
    return false;
  self[n] = '\0';
  std::string bin(self);
  bin = bin.substr(0, bin.rfind('/'));
  char tmpl[] = "/tmp/lanseer_fuzz.XXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    return false;
  gRoot = tmpl;
  std::string setup = "mkdir -p '" + gRoot + "/etc/orv' '" + gRoot + "/var' '" + gRoot + "/tmp' && cp '" +
                      ORV_SOURCE_DIR_TEXT "/etc/defaults.json' '" + gRoot + "/etc/orv/defaults.json' && : > '" +
                      gRoot + "/etc/orv/launch.conf'";
  if (system(setup.c_str()) != 0)
    return false;
  // Set before the fork, so that pivd and this process work on the same root.
  setenv("ORV_ROOT", gRoot.c_str(), 1);
  gPivd = fork();
  if (gPivd == 0) {
    std::string pivd = bin + "/pivd";
    execl(pivd.c_str(), "pivd", "-v", "0", "-b", bin.c_str(), (char *)nullptr);
    // If execl fails, _exit ends the child without running the exit handlers copied from the
    // parent.
    _exit(127);
  }
  atexit(stopPivd);
  // Tries for about five seconds (500 waits of 10 ms) until pivd answers.
  for (int i = 0; i < 500; i++) {
    if (orvMdm_init(EID_LANSEER, nullptr, nullptr) == ORVRET_SUCCESS)
      return true;
    usleep(10000);
  }
  return false;
}

static void reset()
{
  pthread_mutex_lock(&deviceListMutex);
  for (AzoLanDeviceList_t *d = gAzoLanDeviceListHead; d;) {
    AzoLanDeviceList_t *next = d->Next;
    for (AzoIP6AddressList_t *n = d->LanIP6Entry.ip6AddrList; n;) {
      AzoIP6AddressList_t *nn = n->Next;
      orvMem_free(n);
      n = nn;
    }
    orvMem_free(d);
    d = next;
  }
  gAzoLanDeviceListHead = nullptr;
  pthread_mutex_unlock(&deviceListMutex);
  // The tables the records fill, emptied so that the walks stay short.
  orvLck_acquireLockWithTimeoutTraced("fuzz", 5000);
  for (MdmObjectId oid : {MDMOID_LAN_HOST_ENTRY, MDMOID_MANAGEABLE_DEVICE, MDMOID_AZO_ZINTU_DEVICE}) {
    InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
    void *obj = nullptr;
    while (orvObj_getNext(oid, &s, &obj) == ORVRET_SUCCESS) {
      orvObj_free(&obj);
      orvObj_deleteInstance(oid, &s);
      // The instance just found is gone, so the search starts again from the empty stack and takes
      // the first one left.
      INIT_INSTANCE_ID_STACK(&s);
    }
  }
  orvLck_releaseLockTraced("fuzz");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static int runs = 0;
  if (runs == 0) {
    orvLog_initWithName(EID_LANSEER, "lanseer");
    orvLog_setLevel((OrvLogLevel)0);
    gLanseerSeams.run = noCommand;
    if (!startPivd()) {
      fprintf(stderr, "no pivd\n");
      abort();
    }
  }
  // Counted before the size check, so rejected inputs also bring the next reset closer. reset
  // takes deviceListMutex itself and so must run before it is locked below.
  if (++runs % 200 == 0)
    reset();
  if (size < 2 || size > 2048)
    return 0;
  // Mostly the right length, so that the record itself is exercised.
  UINT32 len = data[0] < 0xf0 ? LANSEER_HOST_INFO_LEN : (UINT32)(size - 2);
  UINT32 have = (UINT32)(size - 2);
  // Zero-filled, so a short input leaves the rest of the record zero: 10 input bytes give 8 record
  // bytes, then zeros up to len.
  std::string buf(sizeof(OrvMsgHeader) + len, '\0');
  OrvMsgHeader *h = (OrvMsgHeader *)&buf[0];
  h->type = ORV_MSG_DHCPD_HOST_INFO;
  h->src = data[1] & 1 ? EID_LANSEER : EID_DHCPD;
  h->dst = EID_LANSEER;
  h->flags.event = 1;
  h->dataLength = len;
  memcpy(h + 1, data + 2, have < len ? have : len);
  pthread_mutex_lock(&deviceListMutex);
  lanseer_updateCurrTime();
  // Bit 1 picks the handler and bit 0 the sender, independently: 3 sends a record from lanseer
  // itself to the host-info handler, 0 one from EID_DHCPD to the DHCP handler.
  if (data[1] & 2)
    azo_LanseerProcessLanHostInfoMsg(h);
  else
    azo_lanseerProcessDhcpMsg(h);
  pthread_mutex_unlock(&deviceListMutex);
  return 0;
}
