// `plughost serve` under a bounded load from a loopback client: twice a
// thousand mixed requests from eight threads at once, some malformed, some from a
// foreign host, uploads at and over the size limit, paths that try to leave
// what the server serves. The server stays up, answers every request with a
// result or a clear JSON error, never hands out a file of the machine, and
// its memory comes back to where it was. Only 127.0.0.1 is ever contacted.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostile_support.h"
#include "png_writer.h"

namespace hostile {
namespace {

constexpr int kThreads = 8;
constexpr int kRequestsPerThread = 125;
constexpr size_t kUploadLimit = size_t{1} << 20;  // --max-upload 1

long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Expect {
  Expect(std::vector<int> accepted, bool error_body = false) : statuses(std::move(accepted)), json_error(error_body) {}
  std::vector<int> statuses;
  bool json_error;  // a refusal carries {"error": "..."}
};

class ServeLoad : public host_test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    server_ = start({{PLUGHOST_EXE, "serve", "--port", "0", "--max-upload", "1", "--preview-size", "64"},
                     path("serve.out")},
                    dir_);
    const std::regex address(R"(serving http://127\.0\.0\.1:(\d+))");
    for (int i = 0; i < 3000 && port_ == 0; ++i) {
      std::smatch match;
      const std::string out = host_test::read_file(path("serve.out"));
      if (std::regex_search(out, match, address)) port_ = std::stoi(match[1]);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void TearDown() override {
    if (server_.pid > 0) {
      kill(server_.pid, SIGINT);
      finish(server_);
    }
    ScratchTest::TearDown();
  }

  httplib::Client client() const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(10);
    cli.set_read_timeout(60);
    cli.set_write_timeout(60);
    return cli;
  }

  Child server_;
  int port_ = 0;
};

// One request of the mix, by number; what it must get back.
struct Request {
  std::string what;
  Expect expect;
  std::function<httplib::Result(httplib::Client&)> send;
};

std::vector<Request> mix(const std::string& small_png) {
  const std::string truncated = small_png.substr(0, small_png.size() / 2);
  // The signature, another header, then the small file's own chunks.
  const std::string huge_header = small_png.substr(0, 8) + host_test::png_ihdr(46341, 46341, 8, 6, false) +
                                  small_png.substr(8 + 25);
  const std::string json = "application/json";
  const std::string octets = "application/octet-stream";
  const std::string at_limit(kUploadLimit, 'x');
  const std::string over_limit(kUploadLimit + 1, 'x');
  return {
      {"state", {{200}}, [](httplib::Client& c) { return c.Get("/api/state"); }},
      {"plugins", {{200}}, [](httplib::Client& c) { return c.Get("/api/plugins"); }},
      {"open", {{200}}, [=](httplib::Client& c) { return c.Post("/api/open", R"({"plugin":"negative"})", json); }},
      {"open unknown", {{400, 404, 422}, true},
       [=](httplib::Client& c) { return c.Post("/api/open", R"({"plugin":"../../bin/sh"})", json); }},
      {"preview", {{200, 409}, false}, [=](httplib::Client& c) { return c.Post("/api/preview", "{}", json); }},
      {"action on no gadget", {{400, 404, 409, 422}, true},
       [=](httplib::Client& c) { return c.Post("/api/action", R"({"gadget":"slot:99","value":"1"})", json); }},
      {"malformed JSON", {{400, 422}, true}, [=](httplib::Client& c) { return c.Post("/api/open", "{not json", json); }},
      {"wrong type", {{415}, true}, [](httplib::Client& c) { return c.Post("/api/open", "plugin=x", "text/plain"); }},
      {"upload", {{200}}, [=](httplib::Client& c) { return c.Post("/api/image", small_png, octets); }},
      {"upload truncated", {{422}, true}, [=](httplib::Client& c) { return c.Post("/api/image", truncated, octets); }},
      {"upload claiming 46341 x 46341", {{422}, true},
       [=](httplib::Client& c) { return c.Post("/api/image", huge_header, octets); }},
      {"upload at the limit", {{400, 422}, true},
       [=](httplib::Client& c) { return c.Post("/api/image", at_limit, octets); }},
      {"upload over the limit", {{413}, true},
       [=](httplib::Client& c) { return c.Post("/api/image", over_limit, octets); }},
      {"foreign host", {{403}, true},
       [](httplib::Client& c) { return c.Get("/api/state", {{"Host", "evil.example:80"}}); }},
      {"up and out", {{400, 403, 404}, false}, [](httplib::Client& c) { return c.Get("/../../../../etc/passwd"); }},
      {"encoded up and out", {{400, 403, 404}, false},
       [](httplib::Client& c) { return c.Get("/%2e%2e/%2e%2e/%2e%2e/etc/passwd"); }},
      {"picture up and out", {{400, 403, 404}, false},
       [](httplib::Client& c) { return c.Get("/api/picture/..%2f..%2f..%2fetc%2fpasswd"); }},
      {"page file up and out", {{400, 403, 404}, false},
       [](httplib::Client& c) { return c.Get("/..%2f..%2fetc%2fpasswd.html"); }},
  };
}

// Sends `per_thread` requests of the mix from each of kThreads threads at
// once; returns what went wrong, one line each.
std::vector<std::string> load(const std::function<httplib::Client()>& client, const std::vector<Request>& requests,
                              int per_thread) {
  std::mutex mutex;
  std::vector<std::string> faults;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client cli = client();
      for (int i = 0; i < per_thread; ++i) {
        const Request& r = requests[static_cast<size_t>(t * 7 + i) % requests.size()];
        const httplib::Result result = r.send(cli);
        std::string fault;
        if (!result) {
          fault = "no answer (" + httplib::to_string(result.error()) + ")";
        } else if (std::find(r.expect.statuses.begin(), r.expect.statuses.end(), result->status) ==
                   r.expect.statuses.end()) {
          fault = "status " + std::to_string(result->status) + ": " + result->body.substr(0, 200);
        } else if (result->body.find("root:") != std::string::npos) {
          fault = "a file of the machine was served";
        } else if (r.expect.json_error) {
          const auto body = nlohmann::json::parse(result->body, nullptr, false);
          if (body.is_discarded() || !body.contains("error") || !body["error"].is_string() ||
              body["error"].get<std::string>().empty()) {
            fault = "no JSON error: " + result->body.substr(0, 200);
          }
        }
        if (!fault.empty()) {
          const std::lock_guard<std::mutex> lock(mutex);
          faults.push_back(r.what + ": " + fault);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return faults;
}

TEST_F(ServeLoad, AThousandMixedRequestsEachGetAnAnswer) {
  ASSERT_NE(port_, 0) << "the server did not say where it listens: " << host_test::read_file(path("serve.out"));
  const std::vector<Request> requests = mix(noise_png(8, 8, 5).png);
  const auto make_client = [this] { return client(); };

  // A first round of the same load brings the server to its working size
  // (its threads and their malloc arenas, uploads of the largest size in
  // each); a second may not grow it further.
  EXPECT_EQ(load(make_client, requests, kRequestsPerThread), std::vector<std::string>{});
  const long start_kb = resident_kb(server_.pid);

  const std::vector<std::string> faults = load(make_client, requests, kRequestsPerThread);
  for (size_t i = 0; i < faults.size() && i < 20; ++i) ADD_FAILURE() << faults[i];
  EXPECT_EQ(faults.size(), 0u) << "of " << kThreads * kRequestsPerThread << " requests";

  httplib::Client cli = client();
  const httplib::Result state = cli.Get("/api/state");
  ASSERT_TRUE(state && state->status == 200);
  long end_kb = resident_kb(server_.pid);
  for (int i = 0; i < 50 && end_kb > start_kb + 16 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    end_kb = resident_kb(server_.pid);
  }
  std::printf("served %d requests from %d threads; resident %ld KB before, %ld KB after\n",
              kThreads * kRequestsPerThread, kThreads, start_kb, end_kb);
  // AddressSanitizer holds freed memory back in its quarantine (256 MB), so
  // there the figure is only reported.
  if (!sanitized()) {
    EXPECT_LE(end_kb, start_kb + 16 * 1024);
  }
}

}  // namespace
}  // namespace hostile
