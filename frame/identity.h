// A plug-in's identity: its library name, version, revision, the date of its
// identification string and the shell variant it is built from. A plug-in
// gets it from its build (plughost_add_plugin's NAME, VARIANT, VERSION,
// REVISION and DATE), or, built in plughost's own tree, from the tree's
// catalogue.
//
// The identification string is the library name, a blank, version.revision, a
// blank, the date in parentheses, a blank, the credits, then CR and LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace frame {

enum class Variant {
  A,    // 72-byte base; intuition and muimaster at any version
  A50,  // 72-byte base; intuition 50 and muimaster 20
  B,    // 76-byte base; intuition 50, muimaster 20 and dos 50 at every open
  C,    // 60-byte base; dos opened at init; bases kept in the library's data
};

struct Identity {
  std::string_view key;  // the library name without ".plugin"
  const char* name;      // the library name
  uint8_t version;
  uint16_t revision;
  const char* date;
  Variant variant;
};

inline constexpr const char* kCredits = "image filter for plughost, free software";

struct IdText {
  char text[128];
};

constexpr IdText make_id_string(const Identity& id) {
  IdText out{};
  std::size_t n = 0;
  auto put = [&](const char* s) {
    while (*s != '\0') out.text[n++] = *s++;
  };
  auto put_number = [&](unsigned value) {
    char digits[8]{};
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) out.text[n++] = digits[--count];
  };
  put(id.name);
  put(" ");
  put_number(id.version);
  put(".");
  put_number(id.revision);
  put(" (");
  put(id.date);
  put(") ");
  put(kCredits);
  put("\r\n");
  return out;
}

}  // namespace frame
