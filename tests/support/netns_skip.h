// The reason to skip a test that needs network namespaces and some programs.
#pragma once

#include "netns.h"

#include <initializer_list>
#include <string>

namespace orvtest {

// Why a test in network namespaces cannot run here ("" when it can): no namespaces, or one of the programs
// it needs is missing ("needs a, b and c").
inline std::string netnsSkipReason(std::initializer_list<const char *> programs)
{
  if (!canUseNetns())
    return netnsSkipReason();
  bool missing = false;
  std::string names;
  size_t i = 0;
  for (const char *p : programs) {
    missing = missing || !haveProgram(p);
    names += (i == 0 ? "" : i + 1 == programs.size() ? " and " : ", ") + std::string(p);
    i++;
  }
  return missing ? "needs " + names : "";
}

}  // namespace orvtest
