#include "httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <errno.h>

#include <algorithm>
#include <chrono>

namespace zintutest {

HttpServer::HttpServer(int listenFd) : fd_(listenFd)
{
  // A descriptor passed in must already be bound. It belongs to this object from here on and is
  // closed with it.
  if (fd_ < 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    // The port stays zero, so the kernel picks a free one and getsockname() below reads it back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, (struct sockaddr *)&a, sizeof(a)) < 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  if (listen(fd_, 16) < 0 || pipe2(stopPipe_, O_CLOEXEC) < 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  struct sockaddr_in a = {};
  socklen_t len = sizeof(a);
  getsockname(fd_, (struct sockaddr *)&a, &len);
  port_ = ntohs(a.sin_port);
  // Started last, because run() uses the socket and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

HttpServer::~HttpServer()
{
  // Not joinable when the constructor gave up early. The byte is never read, so the pipe stays
  // readable: it first cuts short a hold in serve() and then makes run() return.
  if (thread_.joinable()) {
    ssize_t r = write(stopPipe_[1], "x", 1);
    (void)r;
    thread_.join();
  }
  for (int f : {fd_, stopPipe_[0], stopPipe_[1]})
    if (f >= 0)
      close(f);
}

void HttpServer::setResponse(const std::string &response, int holdMs)
{
  std::lock_guard<std::mutex> g(mu_);
  response_ = response;
  holdMs_ = holdMs;
}

void HttpServer::setResponseFor(const std::string &peer, const std::string &response)
{
  std::lock_guard<std::mutex> g(mu_);
  // Entries are added, not replaced. serve() scans the whole list, so the latest one for an
  // address wins.
  perPeer_.push_back({peer, response});
}

std::string HttpServer::description(const std::string &model)
{
  std::string m = model.empty() ? "" : "<modelName>" + model + "</modelName>";
  return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\r\n<specVersion><major>1</major>"
         "<minor>0</minor></specVersion>\r\n<device>\r\n<deviceType>urn:azo-com:device:MediaBox:1</deviceType>\r\n"
         "<friendlyName>Living room</friendlyName>\r\n<manufacturer>Azo</manufacturer>\r\n" +
         m +
         "\r\n<modelNumber>4</modelNumber>\r\n<UDN>uuid:2fac1234-31f8-11b4-a222-08002b34c003</UDN>\r\n"
         "</device>\r\n</root>\r\n";
}

std::string HttpServer::withContentLength(const std::string &body)
{
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string HttpServer::chunked(const std::string &body, size_t chunk)
{
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
  // chunk must be above zero or the loop never advances. A 10-byte body with chunk 4 goes out as
  // sizes 4, 4 and 2, then the closing 0; sizes are in hex, so 16 is written as 10.
  for (size_t i = 0; i < body.size(); i += chunk) {
    std::string part = body.substr(i, chunk);
    char len[16];
    snprintf(len, sizeof(len), "%zx\r\n", part.size());
    out += len + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::vector<std::string> HttpServer::requests()
{
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (auto &r : requests_)
    out.push_back(r.second);
  return out;
}

std::vector<std::string> HttpServer::requestsTo(const std::string &peer)
{
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (auto &r : requests_)
    if (r.first == peer)
      out.push_back(r.second);
  return out;
}

size_t HttpServer::count()
{
  std::lock_guard<std::mutex> g(mu_);
  return requests_.size();
}

void HttpServer::run()
{
  for (;;) {
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0)
      continue;
    // Looked at before accepting, so a stop wins over a waiting connection.
    if (p[1].revents)
      return;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
      continue;
    // Keyed by the address the client asked for: one server stands for several boxes.
    struct sockaddr_in local = {};
    socklen_t len = sizeof(local);
    getsockname(c, (struct sockaddr *)&local, &len);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &local.sin_addr, ip, sizeof(ip));
    serve(c, ip);
    close(c);
  }
}

void HttpServer::serve(int c, const std::string &peer)
{
  std::string req;
  char buf[4096];
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (req.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    struct pollfd p = {c, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0)
      continue;
    ssize_t n = read(c, buf, sizeof(buf));
    if (n <= 0)
      break;
    req.append(buf, (size_t)n);
  }
  std::string response;
  int hold;
  {
    std::lock_guard<std::mutex> g(mu_);
    requests_.push_back({peer, req});
    response = response_;
    for (auto &p : perPeer_)
      if (p.first == peer)
        response = p.second;
    hold = holdMs_;
  }
  if (hold > 0) {
    struct pollfd p = {stopPipe_[0], POLLIN, 0};
    poll(&p, 1, hold);
  }
  auto start = std::chrono::steady_clock::now();
  Served done;
  // The client going away shows as the end of its stream; a stop of the test ends it too.
  auto clientGone = [&](int waitMs) {
    struct pollfd p[2] = {{c, POLLIN | POLLRDHUP, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(p, 2, waitMs) <= 0)
      return false;
    if (p[1].revents)
      return true;
    char b[256];
    if (recv(c, b, sizeof(b), MSG_DONTWAIT) > 0)
      return false;
    done.closedByClientAfterMs =
        (int)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return true;
  };
  int trickle = trickleMs_;
  size_t step = trickle > 0 ? 1 : response.size();
  size_t off = 0;
  bool gone = false;
  while (off < response.size() && !gone) {
    ssize_t n = send(c, response.data() + off, std::min(step, response.size() - off), MSG_NOSIGNAL);
    if (n <= 0)
      break;
    off += (size_t)n;
    if (trickle > 0)
      gone = clientGone(trickle);
  }
  done.sent = off;
  size_t fill = endless_;
  std::string xs(65536, 'x');
  while (!gone && done.sent < response.size() + fill) {
    struct pollfd p[2] = {{c, POLLOUT, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(p, 2, 10000) <= 0 || p[1].revents)
      break;
    ssize_t n = send(c, xs.data(), std::min(xs.size(), response.size() + fill - done.sent),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN)
      continue;
    if (n <= 0) {
      done.closedByClientAfterMs =
          (int)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      break;
    }
    done.sent += (size_t)n;
  }
  std::lock_guard<std::mutex> g(mu_);
  served_.push_back(done);
}

std::vector<HttpServer::Served> HttpServer::served()
{
  std::lock_guard<std::mutex> g(mu_);
  return served_;
}

}  // namespace zintutest
