// The files built into plughost: the page (served under their names, and
// nothing else is) and the bundled photograph.
#pragma once

#include <cstddef>
#include <string_view>

namespace plughost::serve {

struct EmbeddedFile {
  std::string_view name;  // "/app.js"; the photograph's is not a served path
  std::string_view content_type;
  std::string_view data;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

// The page file served under `path`, or null; "/" is the page itself.
const EmbeddedFile* find_page_file(std::string_view path);
// The photograph shown when no image is given.
const EmbeddedFile& bundled_photo();

}  // namespace plughost::serve
