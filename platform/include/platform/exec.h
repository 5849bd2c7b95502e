// exec.library as a plug-in sees it: the base handed to LibInit, its function
// table, and the call stubs. The stubs take the library base last, the way the
// platform's native calls do.
#pragma once

#include "platform/types.h"

struct ExecBase;

constexpr ULONG MEMF_ANY = 0;
constexpr ULONG MEMF_PUBLIC = 1u << 0;
constexpr ULONG MEMF_CLEAR = 1u << 16;

// AttnFlags: the processor features a program may use, as the system found
// them and the host narrowed them.
constexpr UWORD AFF_AVX2 = 1u << 0;    // AVX2 and FMA
constexpr UWORD AFF_AVX512 = 1u << 1;  // AVX-512F and AVX-512BW

struct ExecVectors {
  Library* (*OpenLibrary)(CONST_STRPTR name, ULONG version, ExecBase* sys);
  void (*CloseLibrary)(Library* library, ExecBase* sys);
  APTR (*AllocMem)(ULONG byteSize, ULONG requirements, ExecBase* sys);
  void (*FreeMem)(APTR memory, ULONG byteSize, ExecBase* sys);
  APTR (*AllocVec)(ULONG byteSize, ULONG requirements, ExecBase* sys);
  void (*FreeVec)(APTR memory, ExecBase* sys);
  void (*CopyMem)(const void* source, void* dest, ULONG size, ExecBase* sys);
  void (*Forbid)(ExecBase* sys);
  void (*Permit)(ExecBase* sys);
  void (*Remove)(Node* node, ExecBase* sys);
  void (*RawPutChar)(UBYTE character, ExecBase* sys);
};

struct ExecBase {
  Library LibNode;
  const ExecVectors* vectors;
  UWORD AttnFlags;
};

inline Library* OpenLibrary(CONST_STRPTR name, ULONG version, ExecBase* sys) {
  return sys->vectors->OpenLibrary(name, version, sys);
}
inline void CloseLibrary(Library* library, ExecBase* sys) { sys->vectors->CloseLibrary(library, sys); }
inline APTR AllocMem(ULONG byteSize, ULONG requirements, ExecBase* sys) {
  return sys->vectors->AllocMem(byteSize, requirements, sys);
}
inline void FreeMem(APTR memory, ULONG byteSize, ExecBase* sys) { sys->vectors->FreeMem(memory, byteSize, sys); }
inline APTR AllocVec(ULONG byteSize, ULONG requirements, ExecBase* sys) {
  return sys->vectors->AllocVec(byteSize, requirements, sys);
}
inline void FreeVec(APTR memory, ExecBase* sys) { sys->vectors->FreeVec(memory, sys); }
inline void CopyMem(const void* source, void* dest, ULONG size, ExecBase* sys) {
  sys->vectors->CopyMem(source, dest, size, sys);
}
inline void Forbid(ExecBase* sys) { sys->vectors->Forbid(sys); }
inline void Permit(ExecBase* sys) { sys->vectors->Permit(sys); }
inline void Remove(Node* node, ExecBase* sys) { sys->vectors->Remove(node, sys); }
inline void RawPutChar(UBYTE character, ExecBase* sys) { sys->vectors->RawPutChar(character, sys); }
