// Shell thread: the kit's command shell for one local client at a time over
// a UNIX sequenced-packet socket, one message per line each way.
#include "swzek.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "orv_root.h"
#include "vyt_shell.h"

namespace {

constexpr const char *kShellSocket = "/var/zekshell_sock";

// A socket file left by an earlier run (a restart, a reboot that kept /var) would fail every
// later bind. It goes when nobody listens on it; anything else in the way stays.
void removeStaleSocket(const struct sockaddr_un &sa)
{
  struct stat st;
  if (lstat(sa.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode))
    return;
  int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (probe < 0)
    return;
  if (connect(probe, reinterpret_cast<const struct sockaddr *>(&sa), sizeof(sa)) != 0 && errno == ECONNREFUSED)
    unlink(sa.sun_path);
  close(probe);
}

int zeksh_open_listener()
{
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("opening socket");
    return -1;
  }
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  char path[ORV_PATH_MAX];
  if (!orvRoot_path(kShellSocket, path, sizeof(path)) || strlen(path) >= sizeof(sa.sun_path)) {
    errno = ENAMETOOLONG;
    perror("binding socket");
    close(fd);
    return -1;
  }
  memcpy(sa.sun_path, path, strlen(path) + 1);
  removeStaleSocket(sa);
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) < 0) {
    perror("binding socket");
    close(fd);
    return -1;
  }
  // The shell reaches every switch register: its owner only. Nobody can
  // connect before listen, so there is no window.
  chmod(path, 0600);
  if (listen(fd, 5) < 0) {
    perror("socket listen, ");
    close(fd);
    return -1;
  }
  return fd;
}

// Output hook of the kit: one line, with its terminating NUL, per message.
int zeksh_writeline_to_socket(const char *line)
{
  if (send(zeksh_sock_conn, line, strlen(line) + 1, MSG_NOSIGNAL) < 0) {
    perror("writing on socket");
    return -1;
  }
  return 0;
}

// Read-line function of the kit: sends the prompt, takes one message as the line.
char *zeksh_readline_from_socket(const char *prompt, char *buf, int size)
{
  if (send(zeksh_sock_conn, prompt, strlen(prompt) + 1, MSG_NOSIGNAL) < 0)
    perror("Error writing prompt to socket\n");
  if (size < 1)
    return nullptr;
  ssize_t n = recv(zeksh_sock_conn, buf, (size_t)size, 0);
  if (n < 0)
    perror("reading message");
  if (n < 1)
    return nullptr;
  buf[n - 1] = '\0';
  return buf;
}

}  // namespace

void *zekshell_start(void *)
{
  vyt_shell_init();
  vyt_shell_add_kolo_core_cmds();
  uvo_shell_add_uvo_cmds();
  int listener = zeksh_open_listener();
  if (listener < 0) {
    printf("%s Socket listener error \n", __func__);
    return nullptr;
  }
  vyt_printhook = zeksh_writeline_to_socket;
  for (;;) {
    zeksh_sock_conn = -1;
    while (zeksh_sock_conn < 0) {
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        perror("accept");
        usleep(100 * 1000);  // a lasting failure must not spin
        continue;
      }
      zeksh_sock_conn = c;
    }
    vyt_shell_unit_set(0);
    vyt_shell("ZEK", zeksh_readline_from_socket);
    close(zeksh_sock_conn);
  }
}
