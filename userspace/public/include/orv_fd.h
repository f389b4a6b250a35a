/* Owner of a file descriptor: closed at the end of the scope. C++ only. */
#ifndef ORV_FD_H
#define ORV_FD_H

#include <errno.h>
#include <unistd.h>

#include <utility>

class OrvFd {
public:
  OrvFd() = default;
  explicit OrvFd(int fd) : fd_(fd) {}
  ~OrvFd() { reset(); }
  OrvFd(const OrvFd &) = delete;
  OrvFd &operator=(const OrvFd &) = delete;
  OrvFd(OrvFd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OrvFd &operator=(OrvFd &&o) noexcept
  {
    if (this != &o)
      reset(o.release());
    return *this;
  }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  explicit operator bool() const { return fd_ >= 0; }
  /* Gives the descriptor away; the caller closes it. */
  int release() { return std::exchange(fd_, -1); }
  /* Closes the one held (keeping errno: the caller may still report what failed) and holds fd. */
  void reset(int fd = -1)
  {
    if (fd_ >= 0 && fd_ != fd) {
      int saved = errno;
      close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

#endif
