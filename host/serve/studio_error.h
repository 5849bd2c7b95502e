// A request refused, with the HTTP status that says why, and the mapping of
// the host's failures to such statuses that a studio's work runs under.
#pragma once

#include <stdexcept>
#include <string>

#include "host/engine/errors.h"
#include "host/serve/settings_store.h"

namespace plughost::serve {

class StudioError : public std::runtime_error {
 public:
  StudioError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Runs `work`, turning the host's failures into the status a page is given:
// a value the gadget cannot take is the request's fault (400), a preset not
// there is not found (404); a file or a plug-in that cannot be used is the
// request's too, but well formed (422).
template <class Work>
auto guarded(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const StudioError&) {
    throw;
  } catch (const UnknownPreset& error) {
    throw StudioError(404, error.what());
  } catch (const UsageError& error) {
    throw StudioError(400, error.what());
  } catch (const ImageError& error) {
    throw StudioError(422, error.what());
  } catch (const WorkError& error) {
    throw StudioError(422, error.what());
  }
}

}  // namespace plughost::serve
