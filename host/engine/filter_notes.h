// What each filter does, in a sentence, and what its initial values do when
// a user changes none of them (leave the image as it was, or blacken it):
// the words `plughost info` shows.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace plughost {

struct FilterNote {
  std::string_view library;      // "median.plugin"
  std::string_view description;  // what the filter does
  std::string_view initial;      // empty, or what the initial values do, and what to set instead
};

// The note of a library, or null for one the host has no words for.
const FilterNote* filter_note(std::string_view library);
// "what it does\nnote: ...\n", or nothing; and as JSON {"description", "initial_values"} or null.
std::string filter_note_text(std::string_view library);
nlohmann::ordered_json filter_note_json(std::string_view library);

}  // namespace plughost
