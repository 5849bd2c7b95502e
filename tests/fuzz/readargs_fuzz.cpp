// dos.library's ReadArgs with its templates: a template (one of the plug-ins'
// and the usual forms, or one made by the input) against a line made by the
// input, with the caller's RDArgs or without, and an allocation that fails.
// Whatever the line, the array holds only what the template allows, FreeArgs
// gives every block back, and the platform sees no misuse.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host.h"

namespace {

const char* const kTemplates[] = {
    "MODE/N",      "FROM/A,TO/K,QUIET/S", "FILES/M/A,ALL/S,SIZE=S/N/K",
    "NAME,TEXT/F", "A=ALPHA/K/N,B/S,C/M", "KEY/K/A,REST/F",
};

DosLibrary* g_dos = nullptr;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "ReadArgs: %s\n", why.c_str());
  std::abort();
}

size_t item_count(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), ',')) + 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dos = reinterpret_cast<DosLibrary*>(OpenLibrary("dos.library", 0, platform::sys_base()));
  if (g_dos == nullptr) fail("no dos.library");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t choice = in.ConsumeIntegralInRange<size_t>(0, std::size(kTemplates));
  const std::string templ = choice < std::size(kTemplates) ? kTemplates[choice] : in.ConsumeRandomLengthString(64);
  const bool own_args = in.ConsumeBool();
  const long fail_at = in.ConsumeBool() ? in.ConsumeIntegralInRange<long>(0, 12) : -1;
  const std::string line = in.ConsumeRemainingBytesAsString();

  // One entry per item and a guard after them that must stay untouched.
  const size_t items = item_count(templ);
  constexpr IPTR kGuard = 0x5EED5EEDu;
  std::vector<IPTR> array(items + 1, 0);
  array[items] = kGuard;

  const size_t before = platform::live_blocks().size();
  platform::FaultPlan plan;
  plan.fail_allocation = fail_at;
  platform::set_faults(plan);
  RDArgs* given = own_args ? nullptr : static_cast<RDArgs*>(AllocDosObject(DOS_RDARGS, nullptr, g_dos));
  if (given != nullptr) {
    given->RDA_Source.CS_Buffer = const_cast<STRPTR>(line.c_str());
    given->RDA_Source.CS_Length = static_cast<LONG>(line.size());
    given->RDA_Flags |= RDAF_NOPROMPT;
  }
  if (own_args || given != nullptr) {
    RDArgs* got = ReadArgs(templ.c_str(), array.data(), given, g_dos);
    if (got != nullptr) {
      if (given != nullptr && got != given) fail("ReadArgs answered another RDArgs than it was given");
      FreeArgs(got, g_dos);
    } else if (IoErr(g_dos) == 0) {
      fail("ReadArgs failed without a reason");
    }
  }
  FreeDosObject(DOS_RDARGS, given, g_dos);
  platform::clear_faults();

  if (array[items] != kGuard) fail("ReadArgs wrote past the template's items");
  if (platform::live_blocks().size() != before) fail("FreeArgs left blocks behind");
  for (const std::string& wall : platform::check_walls()) fail(wall);
  for (const std::string& error : platform::errors()) fail("platform: " + error);
  return 0;
}
