// The call trace: a record of every call a library makes into the platform.
// The vectors of exec, dos, intuition and muimaster report here; this file
// names the objects and memory blocks they mention, gathers the debug output
// into runs, and writes the records as JSON or in the short form tests use.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "internal.h"

namespace platform {

namespace {

struct CallTrace {
  std::function<void(const TracedCall&)> tracer;
  std::map<const void*, std::string> objects;  // by handle
  std::map<std::string, int> per_class;
  std::map<const void*, std::string> blocks;  // by block start
  int block_count = 0;
  std::string debug;  // pending debug output
  std::string debug_caller;
};

CallTrace& trace_state() {
  static CallTrace instance;
  return instance;
}

void emit(const TracedCall& call) {
  CallTrace& t = trace_state();
  if (t.tracer) t.tracer(call);
}

void flush_debug() {
  CallTrace& t = trace_state();
  if (t.debug.empty()) return;
  TracedCall call;
  call.caller = t.debug_caller;
  call.call = "debug";
  call.args.emplace_back("text", internal::trace_string(t.debug.c_str()));
  t.debug.clear();
  emit(call);
}

const char* vector_name(int lvo) {
  switch (lvo) {
    case LVO_LibOpen:
      return "LibOpen";
    case LVO_LibClose:
      return "LibClose";
    case LVO_LibExpunge:
      return "LibExpunge";
    case LVO_LibReserved:
      return "LibReserved";
    case LVO_PluginCreateGui:
      return "PluginCreateGui";
    case LVO_PluginProbe:
      return "PluginProbe";
    case LVO_PluginProcess:
      return "PluginProcess";
    default:
      return "vector";
  }
}

}  // namespace

void set_call_tracer(std::function<void(const TracedCall&)> tracer) {
  flush_debug();
  CallTrace& t = trace_state();
  t = CallTrace{};
  t.tracer = std::move(tracer);
}

void flush_call_trace() { flush_debug(); }

std::string call_json(const TracedCall& call) {
  std::string out = "{";
  out += call.vector ? "\"vector\":" : "\"call\":";
  out += internal::trace_string(call.call.c_str());
  out += ",\"caller\":" + internal::trace_string(call.caller.c_str());
  if (!call.vector) {
    out += ",\"args\":{";
    for (size_t i = 0; i < call.args.size(); ++i) {
      if (i != 0) out += ",";
      out += internal::trace_string(call.args[i].first.c_str()) + ":" + call.args[i].second;
    }
    out += "}";
    if (!call.result.empty()) out += ",\"result\":" + call.result;
  }
  return out + "}";
}

std::string call_text(const TracedCall& call) {
  if (call.vector) return call.caller + ": == " + call.call;
  std::string out = call.caller + ": " + call.call + "(";
  for (size_t i = 0; i < call.args.size(); ++i) {
    if (i != 0) out += ", ";
    out += call.args[i].first + "=" + call.args[i].second;
  }
  out += ")";
  if (!call.result.empty()) out += " -> " + call.result;
  return out;
}

void trace_vector(const Library* library, int lvo) { internal::trace_vector_mark(library, vector_name(lvo)); }

namespace internal {

bool tracing() { return trace_state().tracer && current_owner() != nullptr; }

void trace_call(const char* call, TraceArgs args, std::string result) {
  CallTrace& t = trace_state();
  if (!t.tracer) return;
  const std::string caller = owner_name(current_owner());
  if (std::string_view(call) == "RawPutChar") {
    if (t.debug_caller != caller) flush_debug();
    t.debug_caller = caller;
    t.debug += static_cast<char>(std::stoi(args.list.at(0).second));
    return;
  }
  flush_debug();
  TracedCall record;
  record.caller = caller;
  record.call = call;
  record.args = std::move(args.list);
  record.result = std::move(result);
  emit(record);
}

void trace_vector_mark(const Library* library, const char* name) {
  if (!trace_state().tracer || library == nullptr) return;
  flush_debug();
  TracedCall record;
  record.vector = true;
  record.caller = owner_name(library);
  record.call = name;
  emit(record);
}

std::string trace_number(long long value) { return std::to_string(value); }

std::string trace_string(const char* text) {
  if (text == nullptr) return "null";
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string trace_object(const Object* object) {
  if (object == nullptr) return "null";
  CallTrace& t = trace_state();
  auto known = t.objects.find(object);
  if (known != t.objects.end()) return "\"" + known->second + "\"";
  const std::string kind = trace_class_of(object);
  if (kind.empty()) return "\"not an object\"";
  const int n = ++t.per_class[kind];
  std::string name = kind;
  if (kind != "gauge" && kind != "target") {
    name += std::to_string(n);
  } else if (n > 1) {
    name += std::to_string(n);
  }
  t.objects[object] = name;
  return "\"" + name + "\"";
}

std::string trace_address(const void* address) {
  if (address == nullptr) return "null";
  const void* start = block_start(address);
  // Memory that is not the platform's (a caller's stack or data) differs from
  // run to run: it is named by what it is not.
  if (start == nullptr) return "\"other\"";
  CallTrace& t = trace_state();
  auto known = t.blocks.find(start);
  if (known == t.blocks.end()) known = t.blocks.emplace(start, "mem" + std::to_string(++t.block_count)).first;
  const auto offset = static_cast<const char*>(address) - static_cast<const char*>(start);
  return "\"" + known->second + (offset != 0 ? "+" + std::to_string(offset) : "") + "\"";
}

std::string trace_library(const Library* library) {
  if (library == nullptr) return "null";
  return trace_string(library->lib_Node.ln_Name);
}

void trace_forget_address(const void* address) { trace_state().blocks.erase(address); }

void call_trace_reset() {
  CallTrace& t = trace_state();
  t.objects.clear();
  t.per_class.clear();
  t.blocks.clear();
  t.block_count = 0;
  t.debug.clear();
}

}  // namespace internal

}  // namespace platform
