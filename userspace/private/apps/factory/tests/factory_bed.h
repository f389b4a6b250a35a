// factory under a real pivd, in a network namespace of its own (it listens on the fixed port
// 9901), with the board simulator (unless told otherwise) and the tool stand-ins under the
// test's root; the test is the station, over real TCP.
#pragma once

#include "qvnboard.h"
#include "qvnboard_sim.h"
#include "testbed.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace factorytest {

// Skips the test when namespaces cannot be made here.
#define FACTORY_NEEDS_NETNS()                                                        \
  do {                                                                               \
    if (!orvtest::canUseNetns())                                                     \
      GTEST_SKIP() << "factory listens on TCP 9901: " << orvtest::netnsSkipReason(); \
  } while (0)

class FactoryBed {
public:
  // simulatedBoard: the root asks for the board simulator; without it there is no board device.
  explicit FactoryBed(const std::string &defaults = "", bool simulatedBoard = true);
  ~FactoryBed();

  bool startPivd() { return bed.running() || bed.start(); }
  // Starts the service; with waitListening, returns once it listens on 9901.
  bool start(const std::vector<std::string> &args = {"-v", "2"}, bool waitListening = true);
  bool listening();
  // Exit status of the service (-1 while it still runs after timeoutMs).
  int wait(int timeoutMs = 20000) { return daemon ? daemon->wait(timeoutMs) : -1; }
  pid_t pid() const { return daemon ? daemon->pid() : -1; }
  std::string log() const { return daemon ? daemon->err() + daemon->out() : std::string(); }
  bool waitForLog(const std::string &text, int timeoutMs = 20000) const;

  // A connection to the service from inside its namespace; -1 when refused.
  int connect();
  // Sends the bytes and returns the reply (what arrives until it ends with a line feed), or
  // "<closed>" / "<timeout>".
  static std::string ask(int fd, const std::string &bytes, int timeoutMs = 5000);
  // One request on a connection of its own, as the test station works.
  std::string request(const std::string &line);

  // The runs a tool stand-in recorded: one line of tab-separated arguments each.
  std::vector<std::string> runs(const std::string &tool) const;
  // Sets what a tool stand-in does (suffix ".out", ".exit", ".sleep") or removes it (nullptr).
  void tool(const std::string &name, const std::string &suffix, const char *content);
  // A well-known file of the system under the root.
  std::string file(const std::string &wellKnown) const { return bed.path(wellKnown); }

  // The factory record, read and written by the test.
  std::string factory(const std::string &field) { return bed.getField(MDMOID_FACTORY, orvtest::iid(), field); }
  OrvRet setFactory(const std::string &field, const std::string &value);

  orvtest::TestBed bed;
  orvtest::NetNs ns{"orvfac"};
  std::unique_ptr<orvtest::Process> daemon;
};

// The direct children of a process (its zombies among them), as "pid state" words.
std::vector<std::string> childrenOf(pid_t pid);

}  // namespace factorytest
