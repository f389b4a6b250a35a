// The flash file: what a boot loads, and a writer thread that saves snapshots without holding
// up the loop.
#pragma once

#include "orv_fd.h"
#include "orv_types.h"
#include "store.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pivd {

// The largest flash file a boot loads; a save that would write more is refused.
constexpr size_t kMaxFlashBytes = 8u << 20;

enum class ReadResult { Ok, Missing, TooBig, Failed };
// Reads a whole file of at most maxBytes.
ReadResult readWholeFile(const char *path, size_t maxBytes, std::string &out);

// Loads the factory defaults, then the flash file over them. A flash file that cannot be used
// is kept beside as ".bad" with an error line, and the boot goes on with the defaults. False
// only when the defaults themselves cannot be loaded.
bool loadConfiguration(Store &store, const std::string &defaultsPath);

// Writes flash documents in order on a thread of its own. A snapshot handed in while another
// is written waits; a newer one replaces a waiting one and takes over its requesters, since
// it holds their state too. The loop learns of finished saves through a descriptor.
class FlashWriter {
public:
  FlashWriter() = default;
  ~FlashWriter() { stop(); }
  FlashWriter(const FlashWriter &) = delete;
  FlashWriter &operator=(const FlashWriter &) = delete;

  bool start();
  // Writes what is handed in, then ends the thread.
  void stop();
  // Waits until nothing is waiting or being written.
  void flush();
  void submit(std::string &&doc, unsigned long long requester);
  // Readable when saves have finished.
  int doneFd() const { return doneFd_.get(); }
  struct Done {
    std::vector<unsigned long long> requesters;
    OrvRet result;
    size_t bytes;
  };
  std::vector<Done> takeDone();
  // How many snapshots were written, and how many were folded into a later one.
  unsigned long long written() const { return written_; }
  unsigned long long coalesced() const { return coalesced_; }

private:
  std::mutex mu_;
  std::condition_variable cv_, idle_;
  std::thread th_;
  bool running_ = false, stopping_ = false, busy_ = false, haveNext_ = false;
  std::string next_;
  std::vector<unsigned long long> nextRequesters_;
  std::vector<Done> done_;
  OrvFd doneFd_;
  unsigned long long written_ = 0, coalesced_ = 0;

  void loop();
};

}  // namespace pivd
