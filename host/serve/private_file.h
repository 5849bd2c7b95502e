// The files the web host keeps for a tab's command line (an upload, the
// server's image): only their owner may read them.
#pragma once

#include <string>
#include <string_view>

namespace plughost::serve {

// Writes a new file only its owner may read (0600), never through a link;
// WorkError naming it ("cannot save " + what + path) when it cannot be
// written whole.
void write_private_file(const std::string& path, std::string_view bytes, const std::string& what);

}  // namespace plughost::serve
