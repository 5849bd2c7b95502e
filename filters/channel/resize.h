// The information query of resize.plugin, answered by its reserved library
// vector (-24): the tag arrives in D0 of the register block and the address of
// the answer cell in A0. The result is 1 when an answer was stored, else 0.
#pragma once

#include "platform/types.h"

namespace resize_info {

// The answer cell. On the original platform it is a 32-bit word. Here it is
// pointer-sized: some answers are addresses of the plug-in's texts, and an
// address does not fit 32 bits on this 64-bit platform.
using AnswerCell = IPTR;

inline constexpr ULONG kFirstTag = 0x81001000u;
inline constexpr ULONG kLastTag = 0x81001010u;

inline constexpr ULONG kName = 0x81001000u;         // address of "resize.plugin"
inline constexpr ULONG kDescription = 0x81001002u;  // address of "Tavlo plugin"
inline constexpr ULONG kAuthor = 0x81001003u;       // address of the author string
inline constexpr ULONG kAuthorAgain = 0x81001004u;  // the same address
// Three numbers whose meaning is the host's convention: 1, 0 and 0.
inline constexpr ULONG kNumbers[3] = {0x8100100Eu, 0x8100100Fu, 0x81001010u};

}  // namespace resize_info
