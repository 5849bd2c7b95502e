// A word for a POSIX shell: as it is when it holds only characters no shell
// takes specially, else in single quotes (a quote inside as '\''). The copied
// command of the web page and the Slurm job script both quote this way.
#pragma once

#include <string>

namespace plughost {

std::string shell_word(const std::string& word);

}  // namespace plughost
