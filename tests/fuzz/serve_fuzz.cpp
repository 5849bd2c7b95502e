// The web host's request handling without a socket: a sequence of requests
// made by the input, given to the studio as the server's routes give them
// (open a plug-in by a name, act on a gadget by its slot or a name, preview,
// apply, the command line, an upload, a picture, reset), with rectangles,
// argument strings and flags of any value. Each either answers or is refused
// with a StudioError carrying an HTTP status; nothing else may escape, and
// the platform must report no misuse and no leak.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "catalog/plugins.h"
#include "fuzz_studio.h"
#include "host/serve/studio.h"

namespace {

using plughost::serve::RunSettings;
using plughost::serve::Studio;
using plughost::serve::StudioError;

Studio* g_studio = nullptr;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "serve: %s\n", why.c_str());
  std::abort();
}

RunSettings settings(FuzzedDataProvider& in) {
  RunSettings out;
  if (in.ConsumeBool()) {
    out.rect = PixelRect{in.ConsumeIntegralInRange<int32_t>(-4, 80), in.ConsumeIntegralInRange<int32_t>(-4, 80),
                         in.ConsumeIntegralInRange<int32_t>(-4, 80), in.ConsumeIntegralInRange<int32_t>(-4, 80)};
  }
  if (in.ConsumeBool()) out.args = in.ConsumeRandomLengthString(32);
  if (in.ConsumeBool()) out.flag = in.ConsumeIntegral<LONG>();
  return out;
}

void one_request(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
      g_studio->state();
      break;
    case 1:
      g_studio->open(in.ConsumeBool()
                         ? std::string(catalog::kKeys[in.ConsumeIntegralInRange<size_t>(0, catalog::kPluginCount - 1)])
                         : in.ConsumeRandomLengthString(40));
      break;
    case 2: {
      const std::string gadget = in.ConsumeBool() ? "slot:" + std::to_string(in.ConsumeIntegralInRange<int>(-1, 30))
                                                  : in.ConsumeRandomLengthString(24);
      const std::string value = in.ConsumeRandomLengthString(24);
      g_studio->act(gadget, value, in.ConsumeBool());
      break;
    }
    case 3:
      g_studio->run(false, settings(in));
      break;
    case 4:
      g_studio->run(true, settings(in));
      break;
    case 5:
      g_studio->command(settings(in));
      break;
    case 6:
      g_studio->upload(in.ConsumeRandomLengthString(40), in.ConsumeRandomLengthString(2048));
      break;
    case 7:
      g_studio->picture(in.ConsumeBool() ? "after" : in.ConsumeRandomLengthString(12));
      break;
    case 8:
      g_studio->reset();
      break;
    default:
      g_studio->plugins();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_studio = new Studio(fuzz_studio::config(PLUGIN_DIR));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  g_studio->set_image(
      fuzz_studio::picture(in.ConsumeIntegralInRange<int32_t>(1, 72), in.ConsumeIntegralInRange<int32_t>(1, 72)),
      "fuzz.png");
  for (int n = 0; n < 8 && in.remaining_bytes() > 0; ++n) {
    try {
      one_request(in);
    } catch (const StudioError& error) {
      if (error.status() < 400 || error.status() > 599) fail("a refusal with status " + std::to_string(error.status()));
    }
  }
  for (const std::string& line : g_studio->warnings()) fail("platform: " + line);
  return 0;
}
