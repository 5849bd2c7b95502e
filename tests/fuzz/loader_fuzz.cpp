// The loader given a damaged plug-in: the fixture's resident tag, init table
// and vector list are rewritten from the input (wrong match word or self
// pointer, wrong type, flags and sizes, names and tables outside the object,
// a vector list with missing or unknown markers or without its end) and the
// file is opened, closed and expunged. Code addresses come only from the
// fixture's own list, in the order the list takes them, and every other
// word is a 32-bit value, which no code of a loaded object has: whatever the
// loader accepts can be run. It must refuse or load, never crash, and leave
// no block behind.
#include <dlfcn.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "loader_fixture.h"
#include "platform/host.h"

namespace {

FuzzArea* g_area = nullptr;
const FuzzFunctions* g_functions = nullptr;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "loader: %s\n", why.c_str());
  std::abort();
}

IPTR address(const void* p) { return reinterpret_cast<IPTR>(p); }

// A pointer the input chooses: one that is right, or one that is not.
template <class T>
const T* pick(FuzzedDataProvider& in, const T* right, std::initializer_list<IPTR> others) {
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, others.size() + 1);
  if (n == 0) return right;
  if (n <= others.size()) return reinterpret_cast<const T*>(others.begin()[n - 1]);
  return reinterpret_cast<const T*>(IPTR{in.ConsumeIntegral<uint32_t>()});
}

void fill_text(FuzzedDataProvider& in, char (&text)[32], const char* right) {
  std::memset(text, 0, sizeof text);
  if (in.ConsumeBool()) {
    std::snprintf(text, sizeof text, "%s", right);
  } else {
    const std::string bytes = in.ConsumeBytesAsString(sizeof text);  // perhaps without its NUL
    std::memcpy(text, bytes.data(), bytes.size());
  }
}

// The list's words; `first` is where the init table says it begins. Code
// before it is never read as a vector; from it on, each code word is the
// function its position stands for.
void fill_vectors(FuzzedDataProvider& in, FuzzArea& area, size_t first) {
  size_t code = 0;
  for (size_t i = 0; i < std::size(area.vectors); ++i) {
    IPTR& word = area.vectors[i];
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
        word = FUNCARRAY_BEGIN;
        break;
      case 1:
        word = FUNCARRAY_REGBLOCK;
        break;
      case 2:
        word = FUNCARRAY_NATIVE;
        break;
      case 3:
        word = FUNCARRAY_GROUP_END;
        break;
      case 4:
        word = FUNCARRAY_END;
        break;
      case 5:
        if (i < first) {
          word = g_functions->vectors[3];
        } else {
          word = g_functions->vectors[code < 4 ? code : 4];
          ++code;
        }
        break;
      case 6:
        word = 0xFFF00000u | in.ConsumeIntegral<uint16_t>();
        break;  // an unknown marker
      default:
        word = in.ConsumeIntegral<uint32_t>();
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Held open for the whole run, so that the loader's own dlopen finds the
  // same object with the area as the input left it.
  void* handle = dlopen(FIXTURE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) fail(dlerror());
  g_area = static_cast<FuzzArea*>(dlsym(handle, "fuzz_area"));
  g_functions = static_cast<const FuzzFunctions*>(dlsym(handle, "fuzz_functions"));
  if (g_area == nullptr || g_functions == nullptr) fail("the fixture lacks its area");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  FuzzArea& area = *g_area;
  std::memset(&area, 0, sizeof area);
  const IPTR end = address(&area + 1);

  Resident& tag = area.tag;
  tag.rt_MatchWord = in.ConsumeBool() ? RTC_MATCHWORD : in.ConsumeIntegral<UWORD>();
  tag.rt_MatchTag = pick<Resident>(in, &tag, {0, address(&tag) + 2});
  tag.rt_EndSkip = pick<void>(in, &tag + 1, {0});
  tag.rt_Flags = in.ConsumeBool() ? RTF_AUTOINIT : in.ConsumeIntegral<UBYTE>();
  tag.rt_Version = in.ConsumeIntegral<UBYTE>();
  tag.rt_Type = in.ConsumeBool() ? NT_LIBRARY : in.ConsumeIntegral<UBYTE>();
  tag.rt_Pri = in.ConsumeIntegral<BYTE>();
  tag.rt_Name = pick<char>(in, area.name, {0, 16, end});
  tag.rt_IdString = pick<char>(in, area.id, {0, end});
  tag.rt_Init = pick<void>(in, area.init, {0, address(area.vectors), end - 8});
  tag.rt_Revision = in.ConsumeIntegral<UWORD>();
  fill_text(in, area.name, kFuzzPluginName);
  fill_text(in, area.id, "loader_fixture 1.0 (fuzz)\r\n");

  area.init[0] = in.ConsumeBool() ? sizeof(Library) : in.ConsumeIntegralInRange<IPTR>(0, 0x20000);
  area.init[1] = address(pick<IPTR>(in, area.vectors, {0, address(area.vectors + 3), end - 8}));
  area.init[2] = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>();
  area.init[3] = address(
      pick<void>(in, reinterpret_cast<const void*>(g_functions->init), {g_functions->init_fails, address(&area), 0}));
  const IPTR list = area.init[1];
  fill_vectors(in, area, list == address(area.vectors + 3) ? 3 : 0);

  Library* library = platform::open_library(FIXTURE_PATH);
  if (library != nullptr) {
    platform::close_library(library);
    if (platform::find_library(kFuzzPluginName) == library) platform::expunge_library(library);
  }
  for (const platform::BlockInfo& block : platform::live_blocks()) {
    std::string why = "a block of " + std::to_string(block.size) + " bytes of " + block.owner + " is left (" +
                      (library != nullptr ? "opened" : "refused: " + platform::last_error()) + ")";
    for (const std::string& error : platform::errors()) why += "; platform: " + error;
    fail(why);
  }
  platform::reset();
  return 0;
}
