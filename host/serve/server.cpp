#include "host/serve/server.h"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <functional>

#include "host/errors.h"
#include "host/serve/assets.h"
#include "host/serve/studio.h"

namespace plughost::serve {

namespace {

constexpr const char* kJson = "application/json";
constexpr size_t kThreads = 16;
constexpr auto kKeepAlive = std::chrono::seconds(10);

// Every answer: never cached, never sniffed, never framed.
void common_headers(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
}

// Texts from plug-ins and from browsers need not be UTF-8; what is not is
// replaced rather than refused.
std::string json_text(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

void send_json(httplib::Response& res, const Json& body, int status = 200) {
  res.status = status;
  res.set_content(json_text(body), kJson);
}

void send_file(httplib::Response& res, const EmbeddedFile& file) {
  res.set_content(std::string(file.data), std::string(file.content_type) + "; charset=utf-8");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, {{"error", message}}, status);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string media_type(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return lower(type);
}

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Json body_json(const httplib::Request& req) {
  if (req.body.empty()) return Json::object();
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) throw StudioError(400, "the request is not a JSON object");
  return body;
}

std::string string_field(const Json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) {
    throw StudioError(400, std::string("the request needs \"") + key + "\" as a string");
  }
  return found->get<std::string>();
}

int32_t whole_number(const Json& value, const char* what) {
  if (!value.is_number_integer() || value.get<int64_t>() < INT32_MIN || value.get<int64_t>() > INT32_MAX) {
    throw StudioError(400, std::string(what) + " must be a whole number");
  }
  return static_cast<int32_t>(value.get<int64_t>());
}

RunSettings run_settings(const Json& body) {
  RunSettings settings;
  if (const auto rect = body.find("rect"); rect != body.end() && !rect->is_null()) {
    if (!rect->is_array() || rect->size() != 4) throw StudioError(400, "rect must be [left, top, right, bottom]");
    settings.rect = PixelRect{whole_number((*rect)[0], "rect"), whole_number((*rect)[1], "rect"),
                              whole_number((*rect)[2], "rect"), whole_number((*rect)[3], "rect")};
  }
  if (const auto args = body.find("args"); args != body.end() && !args->is_null()) {
    if (!args->is_string()) throw StudioError(400, "args must be a string");
    settings.args = args->get<std::string>();
  }
  if (const auto flag = body.find("flag"); flag != body.end() && !flag->is_null()) {
    settings.flag = whole_number(*flag, "flag");
  }
  return settings;
}

const char* reason_for(int status) {
  switch (status) {
    case 400: return "bad request";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "too large";
    case 415: return "unsupported content type";
    default: return "request failed";
  }
}

}  // namespace

WebServer::WebServer(Studio& studio, ServerConfig config)
    : studio_(studio), config_(config), http_(std::make_unique<httplib::Server>()) {
  http_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // The library's default adds SO_REUSEPORT, with which a second server on a
  // port in use starts and shares its connections; a busy port must fail.
  http_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http_->set_payload_max_length(config_.max_upload_bytes);
  routes();
}

WebServer::~WebServer() { stop(); }

int WebServer::bind(int port) {
  const char* const host = "127.0.0.1";
  port_ = port == 0 ? http_->bind_to_any_port(host) : (http_->bind_to_port(host, port) ? port : -1);
  if (port_ <= 0) {
    throw WorkError("cannot listen on " + std::string(host) + ":" + std::to_string(port) +
                    " (is another server using it?)");
  }
  return port_;
}

void WebServer::run() { http_->listen_after_bind(); }

void WebServer::stop() {
  studio_.feed().close();
  http_->stop();
}

std::string WebServer::address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

bool WebServer::own_host(const std::string& host) const {
  const std::string port = ":" + std::to_string(port_);
  return host == "127.0.0.1" + port || host == "localhost" + port || host == "[::1]" + port;
}

bool WebServer::own_origin(const std::string& origin) const {
  const std::string_view scheme = "http://";
  return origin.compare(0, scheme.size(), scheme) == 0 && own_host(origin.substr(scheme.size()));
}

void WebServer::routes() {
  httplib::Server& http = *http_;

  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    common_headers(res);
    if (!own_host(lower(req.get_header_value("Host")))) {
      send_error(res, 403, "this server answers only pages at " + address());
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") && !own_origin(lower(req.get_header_value("Origin")))) {
      send_error(res, 403, "this server answers only pages at " + address());
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "POST") {
      const std::string wanted = req.path == "/api/image" ? "application/octet-stream" : kJson;
      if (media_type(req) != wanted) {
        send_error(res, 415, req.path + " takes " + wanted);
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // A body of its own for every failure that has none (an unknown path, an
  // upload over the limit).
  http.set_error_handler([this](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    const std::string reason =
        res.status == 413 ? "the file is larger than the upload limit of " +
                                std::to_string(config_.max_upload_bytes >> 20) + " MiB"
                          : reason_for(res.status);
    send_json(res, {{"error", reason}}, res.status);
  });
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const StudioError& error) {
      send_error(res, error.status(), error.what());
    } catch (const std::exception& error) {
      send_error(res, 500, error.what());
    } catch (...) {
      send_error(res, 500, "the request failed");
    }
  });

  // Every JSON request: the studio's answer, or its refusal.
  using Answer = std::function<Json(const httplib::Request&)>;
  auto json_route = [](Answer answer) {
    return [answer = std::move(answer)](const httplib::Request& req, httplib::Response& res) {
      try {
        send_json(res, answer(req));
      } catch (const StudioError& error) {
        send_error(res, error.status(), error.what());
      } catch (const std::exception& error) {
        send_error(res, 500, error.what());
      }
    };
  };

  http.Get("/", [](const httplib::Request&, httplib::Response& res) {
    send_file(res, *find_page_file("/"));
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' blob: data:; frame-ancestors 'none'; base-uri 'none'");
  });
  http.Get(R"(/[a-z]+\.(js|css|html))", [](const httplib::Request& req, httplib::Response& res) {
    const EmbeddedFile* file = find_page_file(req.path);
    if (file == nullptr) {
      send_error(res, 404, "no such file");
      return;
    }
    send_file(res, *file);
  });

  http.Get("/api/state", json_route([this](const httplib::Request&) {
             Json state = studio_.state();
             state["limits"] = {{"upload_bytes", config_.max_upload_bytes}};
             return state;
           }));
  http.Get("/api/plugins", json_route([this](const httplib::Request&) { return studio_.plugins(); }));
  http.Post("/api/open", json_route([this](const httplib::Request& req) {
              return studio_.open(string_field(body_json(req), "plugin"));
            }));
  http.Post("/api/action", json_route([this](const httplib::Request& req) {
              const Json body = body_json(req);
              const auto confirm = body.find("confirm");
              if (confirm != body.end() && !confirm->is_boolean()) throw StudioError(400, "confirm must be true or false");
              return studio_.act(string_field(body, "gadget"), string_field(body, "value"),
                                 confirm == body.end() || confirm->get<bool>());
            }));
  http.Post("/api/reset", json_route([this](const httplib::Request&) { return studio_.reset(); }));
  http.Post("/api/preview", json_route([this](const httplib::Request& req) {
              return studio_.run(false, run_settings(body_json(req)));
            }));
  http.Post("/api/apply", json_route([this](const httplib::Request& req) {
              return studio_.run(true, run_settings(body_json(req)));
            }));
  http.Post("/api/command", json_route([this](const httplib::Request& req) {
              return studio_.command(run_settings(body_json(req)));
            }));
  http.Post("/api/image", json_route([this](const httplib::Request& req) {
              return studio_.upload(percent_decoded(req.get_header_value("X-File-Name")), req.body);
            }));

  http.Get(R"(/api/picture/(before|after|result)\.png)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string which = req.matches[1];
    const std::optional<Picture> picture = studio_.picture(which);
    if (!picture) {
      send_error(res, 404, which == "result" ? "nothing applied yet: press Apply first" : "no such picture yet");
      return;
    }
    res.set_content(picture->png, "image/png");
    if (which == "result") res.set_header("Content-Disposition", "attachment; filename=\"" + picture->file_name + "\"");
  });

  http.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    if (listeners_.fetch_add(1) >= config_.max_listeners) {
      listeners_.fetch_sub(1);
      send_error(res, 503, "too many pages are listening to the gauge");
      return;
    }
    const int64_t start = studio_.feed().latest().seq - 1;  // the current state first
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, seq = start](size_t, httplib::DataSink& sink) mutable {
          GaugeFeed& feed = studio_.feed();
          const std::vector<GaugeState> states =
              feed.wait_after(seq, std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAlive));
          if (feed.closed()) {
            sink.done();
            return false;
          }
          std::string text = states.empty() ? ": still here\n\n" : "";
          for (const GaugeState& state : states) {
            text += "id: " + std::to_string(state.seq) + "\nevent: gauge\ndata: " + json_text(to_json(state)) + "\n\n";
            seq = state.seq;
          }
          return sink.write(text.data(), text.size());
        },
        [this](bool) { listeners_.fetch_sub(1); });
  });
}

}  // namespace plughost::serve
