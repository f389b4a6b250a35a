// What the tool stand-ins share: each run is recorded, and a test chooses what the tool
// prints, how long it takes and how it ends, through files under the root:
//   /var/tools/<name>.log    one line per run: the arguments, tab-separated, C-escaped (written)
//   /var/tools/<name>.out    printed instead of the tool's own output
//   /var/tools/<name>.sleep  milliseconds to wait before printing
//   /var/tools/<name>.exit   the exit status, or "signal N" to end by that signal
#pragma once

// Runs the common part around the tool's own output (printOwn, used without a .out file).
int toolstub_main(const char *name, int argc, char **argv, void (*printOwn)(int argc, char **argv));
