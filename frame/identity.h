// The fourteen plug-ins: library name, version, revision, the date of their
// identification string, the shell variant each is built from, and what a
// host must know of it that nothing in the plug-in tells: the forms its
// vectors are called in, whether its reserved vector answers information
// queries, and whether its result depends on the clock.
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

enum class GuiForm {
  Common,    // PluginCreateGui(gauge, target, base)
  NoTarget,  // PluginCreateGui(gauge, base)
};

enum class ProcessForm {
  Common,     // PluginProcess(image, rect, base)
  ArgString,  // PluginProcess(image, rect, ULONG unused, CONST_STRPTR args, base)
  Flag,       // PluginProcess(image, rect, LONG flag, APTR unused, base)
};

struct Identity {
  std::string_view key;
  const char* name;
  uint8_t version;
  uint16_t revision;
  const char* date;
  Variant variant;
  GuiForm gui = GuiForm::Common;
  ProcessForm process = ProcessForm::Common;
  bool info_query = false;         // the reserved vector answers information queries
  bool uses_clock = false;         // PluginProcess seeds random numbers from DateStamp
  bool flag_zero_doubles = false;  // flag 0 doubles the image (the long form's flag)
};

inline constexpr Identity kIdentities[] = {
    {"kernel5", "kernel5.plugin", 1, 0, "Nov 17 2009", Variant::A},
    {"kernel3", "kernel3.plugin", 1, 1, "12.3.2007", Variant::A},
    {"ripple", "ripple.plugin", 1, 1, "12.4.2008", Variant::B},
    {"waves", "waves.plugin", 1, 1, "12.4.2008", Variant::B},
    {"resize", "resize.plugin", 1, 1, "12.3.2007", Variant::C, GuiForm::Common, ProcessForm::Flag, true, false, true},
    {"sample", "sample.plugin", 1, 1, "Jun 16 2009", Variant::C, GuiForm::NoTarget, ProcessForm::ArgString},
    {"spread", "spread.plugin", 1, 1, "12.4.2008", Variant::B, GuiForm::Common, ProcessForm::Common, false, true},
    {"median", "median.plugin", 1, 0, "Nov 17 2009", Variant::A},
    {"permute", "permute.plugin", 1, 1, "12.3.2007", Variant::A},
    {"sobel", "sobel.plugin", 1, 1, "12.4.2008", Variant::A50},
    {"tint", "tint.plugin", 1, 1, "12.3.2007", Variant::A},
    {"randomize", "randomize.plugin", 1, 1, "12.4.2008", Variant::B, GuiForm::Common, ProcessForm::Common, false, true},
    {"greyscale", "greyscale.plugin", 1, 1, "12.3.2007", Variant::A50},
    {"negative", "negative.plugin", 1, 0, "01.04.06", Variant::A},
};

inline constexpr const char* kCredits = "image filter for plughost, free software";

// The row of a library name ("ripple.plugin"), or null.
constexpr const Identity* identity_of_library(std::string_view name) {
  for (const Identity& id : kIdentities) {
    if (id.name == name) return &id;
  }
  return nullptr;
}

constexpr const Identity& identity(std::string_view key) {
  for (const Identity& id : kIdentities) {
    if (id.key == key) return id;
  }
  // Not a constant expression: a key that is not in the table fails to build.
  throw "unknown plug-in key";
}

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
