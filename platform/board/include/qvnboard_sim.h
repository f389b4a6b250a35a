// The board simulator's control side: what a test (or qvnboardctl) does to the board that a
// person would do to the device — press the WPS button — and what it reads back: GPIO line
// values and the flash's soft protection. Requests can be made to fail, to show a driver
// refusing them. State lives under the root in /var/qvnboard, shared by every process. The
// simulator answers only once enabled (BOARD_SIM_SETTING).
#pragma once

#include <string>

namespace qvnboard_sim {

// Turns the simulator on for this root (writes the setting); false when it cannot be written.
bool enable();

// Presses the WPS button: every descriptor armed for the button event becomes readable (the
// arming is used up). With none armed the press is kept and the next arming sees it at once.
// Returns the number of descriptors woken.
int press();
// The value last driven on a GPIO line; false when it was never driven.
bool gpio(unsigned id, int *value);
// 1 protected, 0 unprotected, -1 never set.
int flashProtected();
// Number of descriptors armed for the button now.
int armed();
// Makes the next count requests of a kind fail (count -1: all of them, 0: none again).
// Kinds: "open", "flash", "trigger", "gpio" (every line) or "gpio:<id>" (one line).
void fail(const std::string &kind, int count);
// Every request made so far, one line each ("gpio 18 1", "flash 13", "trigger 1").
std::string requests();
// Forgets everything (lines, protection, pending presses, failures, request log).
void reset();

}  // namespace qvnboard_sim
