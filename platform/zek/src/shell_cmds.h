// Command table entries of the kit's shell.
#pragma once

namespace zek {

// Returned by a command whose arguments do not fit its usage.
constexpr int SHELL_USAGE = 1;

struct ShellCommand {
  const char *name;
  const char *usage;
  const char *help;
  int (*fn)(int unit, int argc, char **argv);
};

void shellAdd(const ShellCommand *cmds, int n);
int shellCommandCount();
const ShellCommand *shellCommandAt(int i);

// A PHY register of a port through its bus, under the unit's PHY lock.
int uvoPhyReg(int unit, int port, unsigned reg, bool write, unsigned *value);

}  // namespace zek
