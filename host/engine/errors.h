// The two kinds of failure the host reports, by the exit status they give:
// a command line that asks for something impossible (2), and work that could
// not be done (1). Image files fail with ImageError (image_io.h), also 1.
#pragma once

#include <stdexcept>

namespace plughost {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// An unknown gadget, a value a gadget cannot take, a malformed option.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A plug-in that cannot be found, loaded or run, an unwritable file.
class WorkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace plughost
