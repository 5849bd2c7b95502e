// What each of our filters does, in a sentence, and what its initial values
// do when a user changes none of them (leave the image as it was, or blacken
// it): the words of its row in the catalogue (catalog/plugins.h), as
// `plughost info` and the page show them.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace plughost {

// "what it does\nnote: ...\n", or nothing for a library ("median.plugin") the
// catalogue does not hold; and as JSON {"description", "initial_values"} or
// null.
std::string filter_note_text(std::string_view library);
nlohmann::ordered_json filter_note_json(std::string_view library);

}  // namespace plughost
