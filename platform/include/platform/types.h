// Basic types, nodes, lists and tag items of the platform.
//
// The records keep the original field order and widths. Pointers are native: on
// a 64-bit build the records are laid out naturally in that order; on a 32-bit
// build the node and library headers are packed to two bytes, as on the
// original platform, so that their sizes (14 and 34 bytes) come out exactly.
#pragma once

#include <cstddef>
#include <cstdint>

using UBYTE = uint8_t;
using BYTE = int8_t;
using UWORD = uint16_t;
using WORD = int16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using BOOL = int16_t;
using APTR = void*;
using STRPTR = char*;
using CONST_STRPTR = const char*;
// A register-sized, pointer-sized word: tag data, attribute values, message
// words and the cells of the emulated register block.
using IPTR = uintptr_t;
using SIPTR = intptr_t;
// A handle to a loaded segment list. On the original platform a BCPL pointer;
// here an index into the loader's table of loaded segments (0 means none).
using BPTR = uint32_t;
using Tag = uint32_t;

constexpr IPTR TRUE = 1;
constexpr IPTR FALSE = 0;

#if UINTPTR_MAX == 0xFFFFFFFFu
#define PLATFORM_PACK_HEADERS 1
#pragma pack(push, 2)
#endif

struct Node {
  Node* ln_Succ;
  Node* ln_Pred;
  UBYTE ln_Type;
  BYTE ln_Pri;
  char* ln_Name;
};

struct List {
  Node* lh_Head;
  Node* lh_Tail;
  Node* lh_TailPred;
  UBYTE lh_Type;
  UBYTE l_pad;
};

struct Library {
  Node lib_Node;
  UBYTE lib_Flags;
  UBYTE lib_pad;
  UWORD lib_NegSize;
  UWORD lib_PosSize;
  UWORD lib_Version;
  UWORD lib_Revision;
  APTR lib_IdString;
  ULONG lib_Sum;
  UWORD lib_OpenCnt;
};

// The resident tag that the loader finds by its match word.
struct Resident {
  UWORD rt_MatchWord;
  const Resident* rt_MatchTag;
  const void* rt_EndSkip;
  UBYTE rt_Flags;
  UBYTE rt_Version;
  UBYTE rt_Type;
  BYTE rt_Pri;
  const char* rt_Name;
  const char* rt_IdString;
  const void* rt_Init;
  UWORD rt_Revision;
  const void* rt_Tags;
};

#ifdef PLATFORM_PACK_HEADERS
#pragma pack(pop)
#endif

struct TagItem {
  Tag ti_Tag;
  IPTR ti_Data;
};

constexpr Tag TAG_DONE = 0;
constexpr Tag TAG_END = 0;
constexpr Tag TAG_IGNORE = 1;
constexpr Tag TAG_MORE = 2;
constexpr Tag TAG_SKIP = 3;
constexpr Tag TAG_USER = 0x80000000u;

// Node types and library flags.
constexpr UBYTE NT_UNKNOWN = 0;
constexpr UBYTE NT_LIBRARY = 9;
constexpr UBYTE LIBF_SUMMING = 0x01;
constexpr UBYTE LIBF_CHANGED = 0x02;
constexpr UBYTE LIBF_SUMUSED = 0x04;
constexpr UBYTE LIBF_DELEXP = 0x08;

// Resident tag words and flags.
constexpr UWORD RTC_MATCHWORD = 0x4AFC;
constexpr UBYTE RTF_AUTOINIT = 0x80;
constexpr UBYTE RTF_EXTENDED = 0x40;
constexpr UBYTE RTF_PPC = 0x08;

// Markers of a vector list.
constexpr IPTR FUNCARRAY_BEGIN = 0xFFFDFFFDu;      // opens the list
constexpr IPTR FUNCARRAY_REGBLOCK = 0xFFFEFFFEu;   // vectors with an emulated register block
constexpr IPTR FUNCARRAY_NATIVE = 0xFFF4FFF4u;     // ordinary native calls, base last
constexpr IPTR FUNCARRAY_GROUP_END = 0xFFFFFFFFu;  // ends a group
constexpr IPTR FUNCARRAY_END = 0xFFFCFFFCu;        // closes the list

// The width of one jump table slot: a 16-bit jump opcode and a 32-bit operand.
// The operand is the vector's index in the loader's table for the library,
// since a native address does not fit 32 bits on this platform.
constexpr int LIB_VECTSIZE = 6;
constexpr UWORD JMP_OPCODE = 0x4EF9;

// The emulated 68k register block that the register-block vectors receive as
// their one native argument. Cells are pointer-sized so that an address fits.
struct RegBlock {
  IPTR d[8];
  IPTR a[8];
};

// Vector offsets of every library.
constexpr int LVO_LibOpen = -6;
constexpr int LVO_LibClose = -12;
constexpr int LVO_LibExpunge = -18;
constexpr int LVO_LibReserved = -24;
// ... and of a plug-in, after the library's own four.
constexpr int LVO_PluginCreateGui = -30;
constexpr int LVO_PluginProbe = -36;
constexpr int LVO_PluginProcess = -42;
