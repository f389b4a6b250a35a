// The board simulator. Its state (GPIO lines, soft protection, button arming, pending presses,
// failures to inject) is a small text file under the root, shared by the processes that open
// the board and by the control side, and changed under an exclusive file lock. A descriptor
// is a FIFO of its own: a button press writes to the FIFOs armed for it, which makes them
// readable as the driver's descriptor becomes readable on a press.
#include "qvnboard_sim.h"
#include "sim_internal.h"

#include "orv_root.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct State {
  int flash = -1;
  int pending = 0;
  std::map<unsigned, int> gpio;
  std::vector<std::string> armed;
  std::map<std::string, int> fail;
};

std::string rooted(const std::string &p)
{
  char buf[ORV_PATH_MAX];
  return orvRoot_path(p.c_str(), buf, sizeof(buf)) ? std::string(buf) : std::string();
}

void makeDirs()
{
  mkdir(rooted("/var").c_str(), 0755);
  mkdir(rooted("/var/qvnboard").c_str(), 0755);
  mkdir(rooted("/var/qvnboard/fd").c_str(), 0755);
}

void parse(const std::string &text, State &s)
{
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    char key[16], word[ORV_PATH_MAX];
    int a = 0, b = 0;
    if (sscanf(line.c_str(), "flash %d", &a) == 1)
      s.flash = a;
    else if (sscanf(line.c_str(), "pending %d", &a) == 1)
      s.pending = a;
    else if (sscanf(line.c_str(), "gpio %d %d", &a, &b) == 2)
      s.gpio[(unsigned)a] = b;
    else if (sscanf(line.c_str(), "%15s %511s %d", key, word, &a) == 3 && strcmp(key, "fail") == 0)
      s.fail[word] = a;
    else if (sscanf(line.c_str(), "%15s %511s", key, word) == 2 && strcmp(key, "armed") == 0)
      s.armed.push_back(word);
  }
}

std::string format(const State &s)
{
  std::string out;
  char line[ORV_PATH_MAX + 32];
  snprintf(line, sizeof(line), "flash %d\npending %d\n", s.flash, s.pending);
  out += line;
  for (auto &g : s.gpio) {
    snprintf(line, sizeof(line), "gpio %u %d\n", g.first, g.second);
    out += line;
  }
  for (auto &a : s.armed)
    out += "armed " + a + "\n";
  for (auto &f : s.fail)
    if (f.second != 0) {
      snprintf(line, sizeof(line), "fail %s %d\n", f.first.c_str(), f.second);
      out += line;
    }
  return out;
}

// Runs fn on the state under the lock; fn returns true when it changed it.
template <class F> bool withState(F fn)
{
  makeDirs();
  int fd = ::open(rooted("/var/qvnboard/state").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  while (flock(fd, LOCK_EX) < 0 && errno == EINTR) {
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = pread(fd, buf, sizeof(buf), (off_t)text.size())) > 0)
    text.append(buf, (size_t)n);
  State s;
  parse(text, s);
  if (fn(s)) {
    std::string out = format(s);
    if (ftruncate(fd, 0) == 0 && pwrite(fd, out.data(), out.size(), 0) < 0) {
      // the state stays as it was
    }
  }
  ::close(fd);  // drops the lock
  return true;
}

// True when a request of this kind is to fail now (and uses up one failure).
bool failNow(State &s, const std::string &kind)
{
  auto it = s.fail.find(kind);
  if (it == s.fail.end() || it->second == 0)
    return false;
  if (it->second > 0)
    it->second--;
  return true;
}

void logRequest(const char *fmt, int a, int b = 0)
{
  char line[64];
  int n = snprintf(line, sizeof(line), fmt, a, b);
  int fd = ::open(rooted("/var/qvnboard/requests").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  if (write(fd, line, (size_t)n) < 0) {
    // a lost log line only
  }
  ::close(fd);
}

// This process's simulator descriptors and their FIFOs.
struct SimFd {
  int fd;
  std::string path;
};
std::vector<SimFd> g_fds;
unsigned g_seq = 0;

SimFd *findFd(int fd)
{
  for (auto &f : g_fds)
    if (f.fd == fd)
      return &f;
  return nullptr;
}

void drain(int fd)
{
  char buf[64];
  while (read(fd, buf, sizeof(buf)) > 0) {
  }
}

void wake(const std::string &path)
{
  int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (w < 0)
    return;
  if (write(w, "1", 1) < 0) {
    // a full FIFO is readable already
  }
  ::close(w);
}

}  // namespace

namespace boardsim {

int open()
{
  bool refused = false;
  withState([&](State &s) { return refused = failNow(s, "open"); });
  if (refused) {
    errno = ENODEV;
    return -1;
  }
  makeDirs();
  char name[64];
  snprintf(name, sizeof(name), "/var/qvnboard/fd/%d-%u", (int)getpid(), ++g_seq);
  std::string path = rooted(name);
  unlink(path.c_str());
  if (path.empty() || mkfifo(path.c_str(), 0600) < 0)
    return -1;
  // Read-write: the FIFO never reports end of file, and opening it never waits.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    unlink(path.c_str());
    return -1;
  }
  g_fds.push_back({fd, path});
  return fd;
}

int ioctl(int fd, unsigned long request, BOARD_IOCTL_PARMS *p)
{
  SimFd *f = findFd(fd);
  if (f == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (p == nullptr) {
    errno = EFAULT;
    return -1;
  }
  int rc = 0, err = 0;
  std::string path = f->path;
  if (request == BOARD_IOCTL_FLASH_WRITE) {
    logRequest("flash %d\n", p->action);
    withState([&](State &s) {
      if (failNow(s, "flash")) {
        err = EIO;
        return true;
      }
      if (p->action != SOFT_WRITE_PROT && p->action != SOFT_UNPROT) {
        err = EINVAL;
        return false;
      }
      s.flash = p->action == SOFT_WRITE_PROT ? 1 : 0;
      return true;
    });
  } else if (request == BOARD_IOCTL_SET_GPIO) {
    logRequest("gpio %d %d\n", p->strLen, p->offset);
    withState([&](State &s) {
      char one[32];
      snprintf(one, sizeof(one), "gpio:%d", p->strLen);
      // Both counters move, so that a failure for every line and one for a line add up.
      bool all = failNow(s, "gpio"), line = failNow(s, one);
      if (all || line) {
        err = EIO;
        return true;
      }
      s.gpio[(unsigned)p->strLen] = p->offset;
      return true;
    });
  } else if (request == BOARD_IOCTL_SET_TRIGGER_EVENT) {
    if (p->string == nullptr || p->strLen != (int)sizeof(int)) {
      errno = EINVAL;
      return -1;
    }
    int mask;
    memcpy(&mask, p->string, sizeof(mask));
    logRequest("trigger %d\n", mask);
    // An earlier press is used up by arming again.
    drain(fd);
    withState([&](State &s) {
      if (failNow(s, "trigger")) {
        err = EIO;
        return true;
      }
      bool already = false;
      for (auto &a : s.armed)
        already = already || a == path;
      if (!(mask & BOARD_EVENT_WPS_BUTTON))
        return false;
      if (s.pending > 0) {
        s.pending--;
        wake(path);
      } else if (!already) {
        s.armed.push_back(path);
      }
      return true;
    });
  } else {
    err = ENOTTY;
  }
  if (err) {
    errno = err;
    rc = -1;
  } else {
    p->result = 0;
  }
  return rc;
}

int close(int fd)
{
  SimFd *f = findFd(fd);
  if (f == nullptr) {
    errno = EBADF;
    return -1;
  }
  std::string path = f->path;
  withState([&](State &s) {
    size_t before = s.armed.size();
    for (size_t i = 0; i < s.armed.size();)
      if (s.armed[i] == path)
        s.armed.erase(s.armed.begin() + (long)i);
      else
        i++;
    return s.armed.size() != before;
  });
  unlink(path.c_str());
  for (size_t i = 0; i < g_fds.size(); i++)
    if (g_fds[i].fd == fd) {
      g_fds.erase(g_fds.begin() + (long)i);
      break;
    }
  return ::close(fd);
}

}  // namespace boardsim

namespace qvnboard_sim {

bool enable()
{
  std::string setting = rooted(BOARD_SIM_SETTING);
  std::string dir = setting.substr(0, setting.rfind('/'));
  if (setting.empty() || (mkdir(rooted("/etc").c_str(), 0755) < 0 && errno != EEXIST) ||
      (mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST))
    return false;
  int fd = ::open(setting.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0)
    return false;
  ::close(fd);
  return true;
}

int press()
{
  int woken = 0;
  withState([&](State &s) {
    for (auto &a : s.armed) {
      // A FIFO whose process is gone has no reader: opening it fails, and it is dropped.
      int w = ::open(a.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w < 0) {
        if (errno == ENXIO)
          unlink(a.c_str());
        continue;
      }
      if (write(w, "1", 1) == 1)
        woken++;
      ::close(w);
    }
    s.armed.clear();
    if (woken == 0)
      s.pending++;
    return true;
  });
  return woken;
}

bool gpio(unsigned id, int *value)
{
  bool found = false;
  withState([&](State &s) {
    auto it = s.gpio.find(id);
    if (it != s.gpio.end()) {
      found = true;
      if (value)
        *value = it->second;
    }
    return false;
  });
  return found;
}

int flashProtected()
{
  int v = -1;
  withState([&](State &s) {
    v = s.flash;
    return false;
  });
  return v;
}

int armed()
{
  int n = 0;
  withState([&](State &s) {
    n = (int)s.armed.size();
    return false;
  });
  return n;
}

void fail(const std::string &kind, int count)
{
  withState([&](State &s) {
    s.fail[kind] = count;
    return true;
  });
}

std::string requests()
{
  std::string text;
  FILE *f = fopen(rooted("/var/qvnboard/requests").c_str(), "re");
  if (f == nullptr)
    return text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    text.append(buf, n);
  fclose(f);
  return text;
}

void reset()
{
  withState([](State &s) {
    s = State();
    return true;
  });
  unlink(rooted("/var/qvnboard/requests").c_str());
}

}  // namespace qvnboard_sim
