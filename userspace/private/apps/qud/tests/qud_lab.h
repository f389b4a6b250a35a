// A lab for qud: pivd and qud in a network namespace of their own, a real firmware server
// (Python's http.server) and a status server that records every POST, a signing key, and
// a clock the test moves on.
#pragma once

#include "testbed.h"

#include <memory>
#include <string>
#include <vector>

namespace qudtest {

struct ImageKind {
  const char *kind;  // "partial" or "full"
  const char *model;
};

class QudLab {
public:
  // qud is in the launch table (boot) unless launchQud is false.
  explicit QudLab(bool launchQud = true, const std::vector<std::string> &extraEnv = {});
  ~QudLab();
  bool ok() const { return ok_; }
  const std::string &why() const { return why_; }

  orvtest::TestBed &bed() { return *tb_; }
  std::string path(const std::string &wellKnown) const { return tb_->path(wellKnown); }

  // Moves qud's clock (monotonic and wall) on by sec seconds.
  void advance(long sec);
  // The bus events the framework would raise.
  void event(OrvMsgType type, UINT32 wordData = 0, UINT32 dst = EID_PIVD);
  // Brings the WAN up (and lets the settling wait pass) and the clock synchronised.
  void wanUp();

  // What pivd and the applications it started wrote, and waiting for the n-th occurrence of a text.
  std::string log() const { return tb_->pivdLog(); }
  size_t count(const std::string &text) const;
  bool waitFor(const std::string &text, size_t n = 1, int timeoutMs = 20000) const;
  // Request lines the firmware server answered ("GET /fvc/ HTTP/1.1" ...), in order.
  std::vector<std::string> requests() const;
  bool waitRequests(size_t n, int timeoutMs = 20000) const;

  // Files the firmware server serves.
  void ttc(const std::string &text);
  void fvc(const std::string &text);
  // The time-to-check file gone: the server answers 404.
  void unserveTtc();
  void serve(const std::string &name, const std::string &bytes);
  void unserve(const std::string &name);
  // A signed image of payloadLen bytes; otherKey signs it with a key the gateway does not have.
  std::string image(const ImageKind &k, const std::string &name, size_t payloadLen, bool otherKey = false);

  // The status server: its answer mode (ok, lower, 500, empty) and the POSTs it got.
  void statusMode(const std::string &mode);
  std::vector<std::string> posts() const;
  bool waitPosts(size_t n, int timeoutMs = 20000) const;

  std::string ledState() const;
  std::string ledHistory() const;

  // Standard file contents.
  static std::string ttcText(const std::string &timetocheck, const std::string &path = "/fvc/");
  static std::string fvcText(const std::string &image, const std::string &statusHost = "status.test",
                             const std::string &host = "dl.test", const std::string &path = "/images/");

  static const char *kModel;      // the device's model, for images
  static const char *kModelName;  // with the router model's suffix
  static const char *kRunning;    // the built-in image name

private:
  bool ok_ = false;
  std::string why_;
  long offset_ = 0;
  std::unique_ptr<orvtest::NetNs> ns_;
  std::unique_ptr<orvtest::TempDir> dir_;
  std::unique_ptr<orvtest::TestBed> tb_;
  std::unique_ptr<orvtest::Process> fw_, status_;
  std::unique_ptr<orvtest::Entity> ovk_;
};

}  // namespace qudtest
