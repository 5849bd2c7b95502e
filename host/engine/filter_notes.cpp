#include "host/engine/filter_notes.h"

#include "catalog/plugins.h"

namespace plughost {

std::string filter_note_text(std::string_view library) {
  const catalog::PluginRow* row = catalog::find_library(library);
  if (row == nullptr) return {};
  std::string text = std::string(row->description) + "\n";
  if (!row->initial_note.empty()) text += "note: " + std::string(row->initial_note) + "\n";
  return text;
}

nlohmann::ordered_json filter_note_json(std::string_view library) {
  const catalog::PluginRow* row = catalog::find_library(library);
  if (row == nullptr) return nullptr;
  return {{"description", row->description},
          {"initial_values",
           row->initial_note.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(row->initial_note)}};
}

}  // namespace plughost
