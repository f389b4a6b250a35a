// Loading the configuration at boot and writing the flash file.
#include "flash.h"

#include "orv_fil.h"
#include "orv_log.h"
#include "orv_mdm.h"
#include "orv_root.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pivd {

ReadResult readWholeFile(const char *path, size_t maxBytes, std::string &out)
{
  out.clear();
  OrvFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd)
    return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
  struct stat st;
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (unsigned long long)st.st_size > maxBytes)
    return ReadResult::TooBig;
  char buf[16384];
  for (;;) {
    ssize_t r = read(fd.get(), buf, sizeof(buf));
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0) {
      out.clear();
      return ReadResult::Failed;
    }
    if (r == 0)
      break;
    if (out.size() + (size_t)r > maxBytes) {  // grew while read
      out.clear();
      return ReadResult::TooBig;
    }
    out.append(buf, (size_t)r);
  }
  return ReadResult::Ok;
}

namespace {

// Moves a flash file that cannot be used aside, so that the next save does not overwrite it.
void keepBad(const char *path, const char *what, const char *why)
{
  char bad[ORV_PATH_MAX + 8];
  snprintf(bad, sizeof(bad), "%s.bad", path);
  // The rename replaces an older .bad file, so just the latest one is kept.
  if (rename(path, bad) == 0)
    orvLog_error("flash file %s %s (%s): kept as %s, booting on the factory defaults", path, what, why, bad);
  else
    orvLog_error("flash file %s %s (%s) and cannot be kept as %s (%s): booting on the factory defaults", path, what,
                 why, bad, strerror(errno));
}

}  // namespace

bool loadConfiguration(Store &store, const std::string &defaultsPath)
{
  char path[ORV_PATH_MAX];
  std::string text, err;
  store.clear();
  const char *defaults = orvRoot_path(defaultsPath.c_str(), path, sizeof(path));
  ReadResult rr = defaults ? readWholeFile(defaults, kMaxFlashBytes, text) : ReadResult::Failed;
  if (rr != ReadResult::Ok || !store.load(text, false, err)) {
    orvLog_error("cannot load the factory defaults %s: %s", path,
                 !err.empty()               ? err.c_str()
                 : rr == ReadResult::TooBig ? "too big"
                                            : strerror(errno));
    return false;
  }
  store.repair();
  const char *flash = orvRoot_path(ORV_FLASH_FILE, path, sizeof(path));
  rr = flash ? readWholeFile(flash, kMaxFlashBytes, text) : ReadResult::Missing;
  switch (rr) {
  case ReadResult::Missing: orvLog_notice("no flash file: booting on the factory defaults"); return true;
  case ReadResult::TooBig: {
    char why[64];
    snprintf(why, sizeof(why), "larger than %zu bytes", kMaxFlashBytes);
    keepBad(path, "is too large", why);
    return true;
  }
  case ReadResult::Failed:
    // Unreadable now is not damaged: leave it where it is for the next boot.
    orvLog_error("flash file %s cannot be read (%s): booting on the factory defaults", path, strerror(errno));
    return true;
  case ReadResult::Ok: break;
  }
  if (!store.load(text, true, err)) {
    keepBad(path, "is damaged", err.c_str());
    return true;
  }
  store.repair();
  orvLog_notice("configuration loaded from %s", path);
  return true;
}

bool FlashWriter::start()
{
  if (running_)
    return true;
  doneFd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!doneFd_)
    return false;
  stopping_ = false;
  running_ = true;
  th_ = std::thread([this] { loop(); });
  return true;
}

void FlashWriter::stop()
{
  if (running_) {
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    th_.join();
    running_ = false;
  }
  doneFd_.reset();
}

void FlashWriter::flush()
{
  std::unique_lock<std::mutex> g(mu_);
  // Both flags are needed: a document leaves the slot before it is on flash, and busy_ covers that
  // time.
  idle_.wait(g, [this] { return !running_ || (!busy_ && !haveNext_); });
}

// While A is being written, B waits in the slot. If C then arrives, it replaces B, coalesced_ goes
// up by one and the requesters become B and C, who share one Done entry.
void FlashWriter::submit(std::string &&doc, unsigned long long requester)
{
  {
    std::lock_guard<std::mutex> g(mu_);
    if (haveNext_)
      coalesced_++;
    next_ = std::move(doc);
    nextRequesters_.push_back(requester);
    haveNext_ = true;
  }
  cv_.notify_all();
}

std::vector<FlashWriter::Done> FlashWriter::takeDone()
{
  UINT64 n;
  if (doneFd_ && read(doneFd_.get(), &n, sizeof(n)) < 0 && errno != EAGAIN)
    orvLog_debug("flash writer wake-up: %s", strerror(errno));
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Done> d;
  d.swap(done_);
  return d;
}

void FlashWriter::loop()
{
  // Saving is background work: on one CPU the loop, woken by a message, must not wait behind
  // the writer. At the lowest priority the writer still gets a share while the CPU is busy
  // (some 40 saves a second while bus traffic keeps it fully busy).
  setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 19);
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    cv_.wait(g, [this] { return haveNext_ || stopping_; });
    if (!haveNext_)
      break;  // stopping with nothing left to write
    std::string doc;
    doc.swap(next_);
    std::vector<unsigned long long> who;
    who.swap(nextRequesters_);
    haveNext_ = false;
    busy_ = true;
    g.unlock();
    OrvRet r = orvFil_writeAtomically(ORV_FLASH_FILE, doc.data(), (UINT32)doc.size(), 0600);
    size_t bytes = doc.size();
    std::string().swap(doc);
    g.lock();
    busy_ = false;
    written_++;
    done_.push_back(Done{std::move(who), r, bytes});
    UINT64 one = 1;
    if (write(doneFd_.get(), &one, sizeof(one)) < 0) {
      // The counter cannot overflow in practice; the loop reads what is done on its next turn.
    }
    idle_.notify_all();
  }
  idle_.notify_all();
}

}  // namespace pivd
