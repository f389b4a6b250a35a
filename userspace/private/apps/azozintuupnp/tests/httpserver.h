// A small HTTP server of the tests' own: records each request and answers with what the test
// set, or holds the connection without a word.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zintutest {

class HttpServer {
public:
  // listenFd: a bound socket (for a server in a namespace), or -1 for 127.0.0.1 on a free port.
  explicit HttpServer(int listenFd = -1);
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  bool ok() const { return fd_ >= 0; }
  unsigned short port() const { return port_; }
  // What each connection gets: the raw response; holdMs > 0 keeps the connection silent that
  // long first (and sends nothing when response is empty).
  void setResponse(const std::string &response, int holdMs = 0);
  // The response for connections to one of the server's addresses (others get the one above).
  void setResponseFor(const std::string &peer, const std::string &response);
  // A hostile box: the response a byte every everyMs; or, with fill > 0, the response and then
  // fill bytes of 'x' without end (up to fill), as fast as the client takes them.
  void setTrickle(int everyMs) { trickleMs_ = everyMs; }
  void setEndless(size_t fill) { endless_ = fill; }
  // Per connection: bytes sent, and after how long the client went away (-1: it never did,
  // the server ended the connection).
  struct Served {
    size_t sent = 0;
    int closedByClientAfterMs = -1;
  };
  std::vector<Served> served();
  // The description body for a model, as a box serves it, with Content-Length.
  static std::string description(const std::string &model);
  static std::string withContentLength(const std::string &body);
  static std::string chunked(const std::string &body, size_t chunk);

  std::vector<std::string> requests();
  // Requests received on one of the server's addresses.
  std::vector<std::string> requestsTo(const std::string &peer);
  size_t count();

private:
  void run();
  void serve(int c, const std::string &peer);
  int fd_ = -1;
  int stopPipe_[2] = {-1, -1};
  unsigned short port_ = 0;
  std::mutex mu_;
  std::string response_;
  std::vector<std::pair<std::string, std::string>> perPeer_;
  int holdMs_ = 0;
  std::atomic<int> trickleMs_{0};
  std::atomic<size_t> endless_{0};
  std::vector<Served> served_;
  std::vector<std::pair<std::string, std::string>> requests_;
  std::thread thread_;
};

}  // namespace zintutest
