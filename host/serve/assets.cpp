#include "host/serve/assets.h"

namespace plughost::serve {

namespace {

constexpr std::string_view kPhotoName = "photo";

}  // namespace

const EmbeddedFile* find_page_file(std::string_view path) {
  if (path.empty() || path.front() != '/') return nullptr;
  if (path == "/") path = "/index.html";
  for (size_t i = 0; i < kEmbeddedFileCount; ++i) {
    if (kEmbeddedFiles[i].name == path) return &kEmbeddedFiles[i];
  }
  return nullptr;
}

const EmbeddedFile& bundled_photo() {
  for (size_t i = 0; i < kEmbeddedFileCount; ++i) {
    if (kEmbeddedFiles[i].name == kPhotoName) return kEmbeddedFiles[i];
  }
  static const EmbeddedFile kNone{kPhotoName, "image/png", {}};
  return kNone;
}

}  // namespace plughost::serve
