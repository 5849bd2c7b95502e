// The mapping of the host's failures to the statuses a page is given, that a
// studio's work runs under.
#pragma once

#include "host/engine/errors.h"

namespace plughost::serve {

// A request refused, with the HTTP status that says why (host/engine/errors.h).
using plughost::StudioError;

// Runs `work`, turning the host's failures that are the request's own (a
// status below 500: a value the gadget cannot take 400, a preset not there
// 404, a file or a plug-in that cannot be used 422) into a StudioError with
// that status; the others go on as they are.
template <class Work>
auto guarded(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (...) {
    const Classified failure = classify(std::current_exception());
    if (failure.kind == Failure::Refused || http_status(failure) >= 500) throw;
    throw StudioError(http_status(failure), failure.message);
  }
}

}  // namespace plughost::serve
