// The plug-in's declaration: how a host calls it, which its library does not
// say (Probe answers 1 in every plug-in). The frame exports it as the data
// symbol `plughost_declaration`; a host reads it when it is there and takes
// the common forms when it is not.
//
// The two functions here are the only ones that touch the record: the shell
// writes it with to_declaration, and every host reads it with
// read_declaration.
#pragma once

#include <cstdint>
#include <optional>

namespace frame {

// The forms of the two vectors; each value is the word the record holds.
enum class GuiForm : uint32_t {
  Common = 0,    // PluginCreateGui(gauge, target, base)
  NoTarget = 1,  // PluginCreateGui(gauge, base)
};

enum class ProcessForm : uint32_t {
  Common = 0,     // PluginProcess(image, rect, base)
  ArgString = 1,  // PluginProcess(image, rect, ULONG unused, CONST_STRPTR args, base)
  Flag = 2,       // PluginProcess(image, rect, LONG flag, APTR unused, base)
};

// What a plug-in declares of the way it is called.
struct CallForms {
  GuiForm gui = GuiForm::Common;
  ProcessForm process = ProcessForm::Common;
  bool uses_clock = false;   // PluginProcess reads DateStamp: two calls agree only with the clock held
  bool whole_image = false;  // PluginProcess writes the whole image, whatever the rectangle

  friend constexpr bool operator==(const CallForms&, const CallForms&) = default;
};

inline constexpr uint32_t kDeclarationMagic = 0x50485344u;  // "PHSD"
inline constexpr uint32_t kDeclarationVersion = 1;
inline constexpr const char* kDeclarationSymbol = "plughost_declaration";

// The exported record: six 32-bit words.
struct PluginDeclaration {
  uint32_t magic;         // kDeclarationMagic
  uint32_t version;       // kDeclarationVersion; a later version keeps these words
  uint32_t gui_form;      // a GuiForm
  uint32_t process_form;  // a ProcessForm
  uint32_t uses_clock;    // 0 or 1
  uint32_t whole_image;   // 0 or 1
};

// The record of a plug-in's forms.
constexpr PluginDeclaration to_declaration(const CallForms& forms) {
  return {kDeclarationMagic,
          kDeclarationVersion,
          static_cast<uint32_t>(forms.gui),
          static_cast<uint32_t>(forms.process),
          forms.uses_clock ? 1u : 0u,
          forms.whole_image ? 1u : 0u};
}

// The forms a plug-in exports; none when there is no record, or what is there
// is not one (its magic) or of no version a host reads. A form word that names
// no form is taken as the common form.
constexpr std::optional<CallForms> read_declaration(const PluginDeclaration* record) {
  if (record == nullptr || record->magic != kDeclarationMagic || record->version < 1) return std::nullopt;
  CallForms forms;
  if (record->gui_form == static_cast<uint32_t>(GuiForm::NoTarget)) forms.gui = GuiForm::NoTarget;
  if (record->process_form == static_cast<uint32_t>(ProcessForm::ArgString)) forms.process = ProcessForm::ArgString;
  if (record->process_form == static_cast<uint32_t>(ProcessForm::Flag)) forms.process = ProcessForm::Flag;
  forms.uses_clock = record->uses_clock != 0;
  forms.whole_image = record->whole_image != 0;
  return forms;
}

}  // namespace frame
