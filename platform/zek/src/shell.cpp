// The kit's interactive shell: a command table, the read-execute loop, output through the print hook.
#include "vyt_shell.h"
#include "zek_internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "shell_cmds.h"

// Keeps a table of command pointers, splits input lines into words and runs the command whose name
// matches the first word. The table and the selected unit are plain globals without a lock, so one
// thread at a time should use them. vyt_shell_init empties the table, so command sets have to be
// added after it. Output goes through this hook when it is set, otherwise to stdout.
vyt_printhook_f vyt_printhook = nullptr;

namespace zek {
namespace {

constexpr int kMaxCommands = 32;
constexpr int kMaxArgs = 12;

const ShellCommand *g_commands[kMaxCommands];
int g_commandCount = 0;
int g_unit = 0;

}  // namespace

// Duplicates are recognised by entry address, not by name, so adding the same table twice changes
// nothing. Entries beyond kMaxCommands are dropped silently. Pointers are stored, so the tables
// must stay alive.
void shellAdd(const ShellCommand *cmds, int n)
{
  for (int i = 0; i < n; i++) {
    bool known = false;
    for (int j = 0; j < g_commandCount; j++)
      known = known || g_commands[j] == &cmds[i];
    if (!known && g_commandCount < kMaxCommands)
      g_commands[g_commandCount++] = &cmds[i];
  }
}

int shellCommandCount() { return g_commandCount; }
const ShellCommand *shellCommandAt(int i) { return i >= 0 && i < g_commandCount ? g_commands[i] : nullptr; }

}  // namespace zek

using namespace zek;

extern "C" {

int vyt_printf(const char *fmt, ...)
{
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 511 characters is cut, but n still holds the full formatted length.
  int n = vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  if (n < 0)
    return n;
  if (vyt_printhook)
    return vyt_printhook(line);
  fputs(line, stdout);
  return n;
}

int vyt_shell_init(void)
{
  g_commandCount = 0;
  g_unit = 0;
  return 0;
}

int vyt_shell_unit_set(int unit)
{
  if (unit < 0 || unit >= VYT_MAX_UNITS)
    return VYT_E_UNIT;
  g_unit = unit;
  return 0;
}

int vyt_shell_unit_get(void) { return g_unit; }

int vyt_shell_execute(char *line)
{
  char *argv[kMaxArgs + 1];
  int argc = 0;
  char *save = nullptr;
  // strtok_r writes terminators into the caller's line and argv points into it, so the line must
  // be writable. The command name counts towards the 12 words.
  for (char *t = strtok_r(line, " \t\r\n", &save); t; t = strtok_r(nullptr, " \t\r\n", &save)) {
    if (argc == kMaxArgs) {
      vyt_printf("Too many arguments\n");
      return VYT_E_PARAM;
    }
    argv[argc++] = t;
  }
  argv[argc] = nullptr;
  if (argc == 0)
    return 0;
  for (int i = 0; i < g_commandCount; i++) {
    if (strcmp(g_commands[i]->name, argv[0]) == 0) {
      int rv = g_commands[i]->fn(g_unit, argc, argv);
      // SHELL_USAGE is positive, unlike the negative error codes, so it is turned into VYT_E_PARAM
      // before it can reach the caller as success.
      if (rv == SHELL_USAGE) {
        vyt_printf("Usage: %s %s\n", g_commands[i]->name, g_commands[i]->usage);
        return VYT_E_PARAM;
      }
      if (rv < 0)
        vyt_printf("%s: %s (%d)\n", argv[0], vyt_errmsg(rv), rv);
      return rv;
    }
  }
  vyt_printf("Unknown command: %s\n", argv[0]);
  return VYT_E_NOT_FOUND;
}

int vyt_shell(const char *prompt, vyt_shell_readline_f readline)
{
  if (readline == nullptr)
    return VYT_E_PARAM;
  char buf[256];
  for (;;) {
    char *line = readline(prompt ? prompt : "", buf, (int)sizeof(buf));
    if (line == nullptr)
      return 0;
    buf[sizeof(buf) - 1] = '\0';
    // The result is dropped on purpose of the loop: a failed command has already printed its
    // message, and the next line is still read.
    vyt_shell_execute(line);
  }
}

}  // extern "C"
