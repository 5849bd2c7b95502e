// dos.library as a plug-in sees it: the date stamp and the argument parser.
#pragma once

#include "platform/types.h"

struct DosLibrary;

struct DateStamp {
  LONG ds_Days;    // days since 1 January 1978
  LONG ds_Minute;  // minutes since midnight
  LONG ds_Tick;    // fiftieths of a second since the minute began
};

constexpr LONG TICKS_PER_SECOND = 50;

struct CSource {
  STRPTR CS_Buffer;
  LONG CS_Length;
  LONG CS_CurChr;
};

struct RDArgs {
  CSource RDA_Source;
  IPTR RDA_DAList;  // the parser's own allocations, freed by FreeArgs
  STRPTR RDA_Buffer;
  LONG RDA_BufSiz;
  STRPTR RDA_ExtHelp;
  LONG RDA_Flags;
};

constexpr LONG RDAF_STDIN = 1 << 0;
constexpr LONG RDAF_NOALLOC = 1 << 1;
constexpr LONG RDAF_NOPROMPT = 1 << 2;

constexpr ULONG DOS_RDARGS = 5;

// Error codes left by ReadArgs for IoErr.
constexpr LONG ERROR_NO_FREE_STORE = 103;
constexpr LONG ERROR_BAD_TEMPLATE = 114;
constexpr LONG ERROR_BAD_NUMBER = 115;
constexpr LONG ERROR_REQUIRED_ARG_MISSING = 116;
constexpr LONG ERROR_KEY_NEEDS_ARG = 117;
constexpr LONG ERROR_TOO_MANY_ARGS = 118;
constexpr LONG ERROR_UNMATCHED_QUOTES = 119;
constexpr LONG ERROR_LINE_TOO_LONG = 120;

struct DosVectors {
  struct DateStamp* (*DateStampCall)(struct DateStamp* date, DosLibrary* base);
  APTR (*AllocDosObject)(ULONG type, const TagItem* tags, DosLibrary* base);
  void (*FreeDosObject)(ULONG type, APTR object, DosLibrary* base);
  RDArgs* (*ReadArgs)(CONST_STRPTR arg_template, IPTR* array, RDArgs* args, DosLibrary* base);
  void (*FreeArgs)(RDArgs* args, DosLibrary* base);
  LONG (*IoErr)(DosLibrary* base);
};

struct DosLibrary {
  Library dl_lib;
  const DosVectors* vectors;
};

// The function has the name of its record, as on the original platform; the
// record is then named with the keyword struct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
inline struct DateStamp* DateStamp(struct DateStamp* date, DosLibrary* base) {
  return base->vectors->DateStampCall(date, base);
}
#pragma GCC diagnostic pop
inline APTR AllocDosObject(ULONG type, const TagItem* tags, DosLibrary* base) {
  return base->vectors->AllocDosObject(type, tags, base);
}
inline void FreeDosObject(ULONG type, APTR object, DosLibrary* base) {
  base->vectors->FreeDosObject(type, object, base);
}
inline RDArgs* ReadArgs(CONST_STRPTR arg_template, IPTR* array, RDArgs* args, DosLibrary* base) {
  return base->vectors->ReadArgs(arg_template, array, args, base);
}
inline void FreeArgs(RDArgs* args, DosLibrary* base) { base->vectors->FreeArgs(args, base); }
inline LONG IoErr(DosLibrary* base) { return base->vectors->IoErr(base); }
