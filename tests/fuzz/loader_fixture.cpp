// A plug-in whose resident tag, init table, vector list and texts all lie in
// one writable record, `fuzz_area`, which the loader fuzz target fills before
// each open. Its functions are listed in `fuzz_functions` in the order the
// vector list takes them (LibOpen, LibClose, LibExpunge, LibReserved, then
// plain vectors); they take their base from their arguments and trust nothing
// else, so any damaged layout the loader accepts can be run safely.
#include "loader_fixture.h"

#include "platform/exec.h"

namespace {

ExecBase* g_sys = nullptr;
BPTR g_seg = 0;

Library* base_of(RegBlock* regs) { return reinterpret_cast<Library*>(regs->a[6]); }

void free_base(Library* lib) {
  FreeMem(reinterpret_cast<UBYTE*>(lib) - lib->lib_NegSize, lib->lib_NegSize + lib->lib_PosSize, g_sys);
}

IPTR expunge(Library* lib) {
  if (lib->lib_OpenCnt != 0) {
    lib->lib_Flags |= LIBF_DELEXP;
    return 0;
  }
  Forbid(g_sys);
  Remove(&lib->lib_Node, g_sys);
  Permit(g_sys);
  free_base(lib);
  return g_seg;
}

Library* lib_init(Library* lib, BPTR seg, ExecBase* sys) {
  g_sys = sys;
  g_seg = seg;
  return lib;
}

Library* lib_init_fails(Library* lib, BPTR, ExecBase* sys) {
  g_sys = sys;
  free_base(lib);
  return nullptr;
}

IPTR lib_open(RegBlock* regs) {
  Library* lib = base_of(regs);
  lib->lib_Flags &= static_cast<UBYTE>(~LIBF_DELEXP);
  lib->lib_OpenCnt++;
  return reinterpret_cast<IPTR>(lib);
}

IPTR lib_close(RegBlock* regs) {
  Library* lib = base_of(regs);
  lib->lib_OpenCnt--;
  return lib->lib_OpenCnt == 0 && (lib->lib_Flags & LIBF_DELEXP) != 0 ? expunge(lib) : 0;
}

IPTR lib_expunge(RegBlock* regs) { return expunge(base_of(regs)); }
IPTR lib_reserved(RegBlock*) { return 0; }
ULONG probe(Library*) { return 1; }

}  // namespace

extern "C" {
[[gnu::visibility("default")]] FuzzArea fuzz_area = {};
}

extern "C" [[gnu::visibility("default")]] const FuzzFunctions fuzz_functions = {
    {reinterpret_cast<IPTR>(&lib_open), reinterpret_cast<IPTR>(&lib_close), reinterpret_cast<IPTR>(&lib_expunge),
     reinterpret_cast<IPTR>(&lib_reserved), reinterpret_cast<IPTR>(&probe)},
    reinterpret_cast<IPTR>(&lib_init),
    reinterpret_cast<IPTR>(&lib_init_fails),
};

extern "C" [[gnu::visibility("default"), gnu::used]] const ULONG __abox__ = 1;
