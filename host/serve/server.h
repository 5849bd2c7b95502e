// The web host's HTTP side: the page's files, the studio's requests as JSON,
// uploads, pictures and the gauge as server-sent events, on 127.0.0.1 only.
//
// Only this machine's own pages are answered: the Host header must name the
// server's own address (no DNS rebinding), a request that carries an Origin
// must come from it, and every POST has a content type that a foreign page
// cannot send without asking first (application/json, or
// application/octet-stream for an upload).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace plughost::serve {

class Studio;

constexpr size_t kDefaultMaxUploadMiB = 64;

struct ServerConfig {
  size_t max_upload_bytes = kDefaultMaxUploadMiB << 20;
  int max_listeners = 8;  // pages listening to the gauge at once
};

class WebServer {
 public:
  WebServer(Studio& studio, ServerConfig config);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds 127.0.0.1; port 0 takes any free one. Returns the port; throws
  // WorkError when it cannot.
  int bind(int port);
  // Serves until stop(); call after bind().
  void run();
  // Ends run() and wakes every page that listens to the gauge.
  void stop();
  std::string address() const;

 private:
  void routes();
  bool own_host(const std::string& host) const;
  bool own_origin(const std::string& origin) const;

  Studio& studio_;
  ServerConfig config_;
  std::unique_ptr<httplib::Server> http_;
  int port_ = 0;
  std::atomic<int> listeners_{0};
};

}  // namespace plughost::serve
