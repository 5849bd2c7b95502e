#include "host/engine/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/engine/errors.h"
#include "host/engine/write_all.h"
#include "platform/mui.h"

namespace plughost {

std::unique_ptr<Trace> Trace::open(const std::string& path) {
  if (path == "-") return std::unique_ptr<Trace>(new Trace(STDOUT_FILENO, false, path));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) throw WorkError(path + ": cannot open the trace (" + std::strerror(errno) + ")");
  return std::unique_ptr<Trace>(new Trace(fd, true, path));
}

Trace::Trace(int fd, bool owned, std::string path) : fd_(fd), owned_(owned), path_(std::move(path)) {}

Trace::~Trace() {
  flush_debug();
  if (owned_) ::close(fd_);
}

void Trace::gauge(Tag attribute, IPTR value) {
  nlohmann::ordered_json event = {{"event", "gauge"}};
  if (attribute == MUIA_Gauge_Current) {
    event["current"] = static_cast<LONG>(static_cast<ULONG>(value));
  } else if (attribute == MUIA_Gauge_InfoText) {
    event["text"] = value != 0 ? nlohmann::ordered_json(reinterpret_cast<const char*>(value)) : nullptr;
  } else {
    event["tag"] = attribute;
    event["value"] = value;
  }
  emit(event);
}

void Trace::options_changed() { emit({{"event", "options-changed"}}); }

void Trace::selected(IPTR value) { emit({{"event", "selected"}, {"value", value}}); }

void Trace::debug(char c) {
  pending_debug_ += c;
  if (c == '\n') flush_debug();
}

void Trace::process(ULONG result) { emit({{"event", "process"}, {"result", result}}); }

void Trace::flush_debug() {
  if (pending_debug_.empty()) return;
  std::string text;
  text.swap(pending_debug_);
  emit({{"event", "debug"}, {"text", text}});
}

void Trace::set_step(int number, const std::string& plugin) {
  if (number == step_ && plugin == step_plugin_) return;
  flush_debug();  // text so far is the earlier step's
  step_ = number;
  step_plugin_ = plugin;
}

void Trace::emit(const nlohmann::ordered_json& given) {
  if (given["event"] != "debug") flush_debug();
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  if (step_ > 0) event = {{"step", step_}, {"plugin", step_plugin_}};
  event.update(given);
  // Debug text from a plug-in need not be UTF-8; it is written byte for byte
  // with the invalid bytes replaced, never refused.
  std::string line = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  if (error_.empty() && !write_all(fd_, line)) {
    error_ = path_ + ": cannot write the trace (" + std::strerror(errno) + ")";
  }
}

}  // namespace plughost
