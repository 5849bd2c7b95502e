// The plug-in's declaration: what a host needs to know to call it that its
// library does not say (Probe answers 1 in every plug-in). The frame exports
// it as the data symbol `plughost_declaration`; a host reads it when it is
// there and takes the common forms when it is not.
#pragma once

#include <cstdint>
#include <string_view>

namespace frame {

inline constexpr uint32_t kDeclarationMagic = 0x50485344u;  // "PHSD"
inline constexpr const char* kDeclarationSymbol = "plughost_declaration";

enum : uint32_t { kGuiCommon = 0, kGuiNoTarget = 1 };
enum : uint32_t { kProcessCommon = 0, kProcessArgs = 1, kProcessFlag = 2 };

struct PluginDeclaration {
  uint32_t magic;         // kDeclarationMagic
  uint32_t version;       // 1
  uint32_t gui_form;      // kGuiCommon: (gauge, target, base); kGuiNoTarget: (gauge, base)
  uint32_t process_form;  // kProcessCommon: (image, rect, base); kProcessArgs: (image, rect, word,
                          // argument string, base); kProcessFlag: (image, rect, flag, pointer, base)
  uint32_t uses_clock;    // PluginProcess reads DateStamp: two calls agree only with the clock held
  uint32_t whole_image;   // PluginProcess writes the whole image, whatever the rectangle
};

// Our plug-ins' declarations; a plug-in built outside the tree gives its own
// (plughost_add_plugin's GUI_FORM, PROCESS_FORM, USES_CLOCK, WHOLE_IMAGE).
constexpr PluginDeclaration declaration_of(std::string_view key) {
  PluginDeclaration d{kDeclarationMagic, 1, kGuiCommon, kProcessCommon, 0, 0};
  if (key == "sample") {
    d.gui_form = kGuiNoTarget;
    d.process_form = kProcessArgs;
  }
  if (key == "resize") d.process_form = kProcessFlag;
  if (key == "spread" || key == "randomize") d.uses_clock = 1;
  if (key == "kernel5" || key == "kernel3") d.whole_image = 1;
  return d;
}

}  // namespace frame
