/*
 * Turns the platform calls of a plug-in run into short text lines and checks them against a
 * written list. While a recorder lives, the platform's tracer feeds it, and calls are filed under
 * the vector mark that came before them. lines() then picks the segments and calls a test wants
 * and renumbers their memory names, and compare() walks the result against the expected text. The
 * numbering starts again with a new lines() call, so names from two calls do not correspond.
 */
#include "calls/call_recorder.h"

#include <algorithm>
#include <map>
#include <regex>

namespace calls {

CallRecorder::CallRecorder() {
  // The tracer holds a raw pointer to this recorder, which is why the destructor must clear it and
  // copying is deleted.
  platform::set_call_tracer([this](const platform::TracedCall& call) {
    // A mark opens a segment. A call that arrives before the first mark gets a segment with an
    // empty name, so back() below has an element.
    if (call.vector || segments_.empty()) segments_.push_back(Segment{call.vector ? call.call : "", {}});
    if (!call.vector) segments_.back().calls.push_back(call);
  });
}

CallRecorder::~CallRecorder() { platform::set_call_tracer(nullptr); }

std::vector<Segment> CallRecorder::take() {
  // The flush comes before the swap so that a record still held back by the platform lands in the
  // segments returned, not in the next batch.
  platform::flush_call_trace();
  std::vector<Segment> out;
  out.swap(segments_);
  return out;
}

bool keep_all(const std::string&) { return true; }

std::vector<std::string> lines(const std::vector<Segment>& segments, const std::vector<std::string>& vectors,
                               const Keep& keep, int listed_allocations) {
  std::vector<std::string> out;
  int allocations = 0;
  std::vector<std::string> unlisted;  // raw names of the blocks left out
  std::map<std::string, std::string> renamed;
  // Matches only the opening quote, the word and the digits, so an offset such as the "+4" in
  // "mem1+4" survives the rename.
  static const std::regex kMemory("\"mem([0-9]+)");
  for (const Segment& segment : segments) {
    bool wanted = false;
    for (const std::string& name : vectors) wanted = wanted || name == segment.vector;
    if (!wanted) continue;
    for (platform::TracedCall call : segment.calls) {
      if (!keep(call.call)) continue;
      // The counter moves only for AllocVec calls in wanted segments that passed the filter. With
      // a limit of 2 the first two see 0 and 1 and stay; the third sees 2 and is dropped.
      if (listed_allocations >= 0 && call.call == "AllocVec" && allocations++ >= listed_allocations) {
        unlisted.push_back(call.result);
        continue;
      }
      if (call.call == "FreeVec" &&
          std::find(unlisted.begin(), unlisted.end(), call.args.at(0).second) != unlisted.end()) {
        continue;
      }
      call.caller.clear();
      std::string text = platform::call_text(call).substr(2);  // the empty caller's ": "
      std::string result;
      auto begin = std::sregex_iterator(text.begin(), text.end(), kMemory);
      size_t last = 0;
      for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        auto known = renamed.find(name);
        // If mem7 appears first and mem3 next, they become mem1 and mem2, and a later mem7 is mem1
        // again.
        if (known == renamed.end()) known = renamed.emplace(name, std::to_string(renamed.size() + 1)).first;
        result += text.substr(last, static_cast<size_t>(it->position()) - last) + "\"mem" + known->second;
        last = static_cast<size_t>(it->position() + it->length());
      }
      out.push_back(result + text.substr(last));
    }
  }
  return out;
}

std::string compare(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  size_t a = 0;
  for (size_t e = 0; e < expected.size(); ++e) {
    const bool optional = expected[e].rfind("? ", 0) == 0;
    const std::string want = optional ? expected[e].substr(2) : expected[e];
    if (a < actual.size() && actual[a] == want) {
      ++a;
      continue;
    }
    // An optional line that does not match uses up no actual line, so the same actual line is
    // tried against the next expected one.
    if (optional) continue;
    return "line " + std::to_string(a + 1) + ": expected\n    " + want + "\n  got\n    " +
           (a < actual.size() ? actual[a] : std::string("(end)"));
  }
  if (a < actual.size()) return "line " + std::to_string(a + 1) + ": unexpected\n    " + actual[a];
  return {};
}

}  // namespace calls
