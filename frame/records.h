// The records that cross between the host and a plug-in: the image, the
// rectangle, and the library base in its three sizes.
//
// Integer fields keep their order and widths; pointers are native. On the
// original 32-bit platform the bases are 72, 76 and 60 bytes; a 32-bit build of
// this header checks every size and offset (see the static_asserts below).
// Integers are in the machine's byte order. Pixels are bytes in memory order
// A, R, G, B: a channel is always found by its byte, never by shifting a native
// 32-bit word.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/intuition.h"
#include "platform/mui.h"
#include "platform/types.h"
#include "platform/utility.h"

struct HostImage {
  uint32_t magic;
  int32_t width;
  int32_t height;
  int32_t depth;
  int32_t halfWidth;
  int32_t halfHeight;
  uint8_t* pixels;
};

struct PixelRect {
  int32_t left;
  int32_t top;
  int32_t right;   // exclusive
  int32_t bottom;  // exclusive
};

// Byte positions of the channels inside a pixel.
constexpr int kAlpha = 0;
constexpr int kRed = 1;
constexpr int kGreen = 2;
constexpr int kBlue = 3;
constexpr int kPixelBytes = 4;

// The identification word a plug-in stores in the image record when it
// installs a buffer of its own.
constexpr uint32_t kHostImageMagic = 0x12340987u;

// One slot of a gadget array: an object reference.
using GadgetSlot = Object*;

// Variants A and A50: 72 bytes on the original platform.
struct PluginBase72 {
  Library lib;
  BPTR segList;
  struct ExecBase* SysBase;
  struct UtilityBase* UtilityBase;
  struct MUIMasterBase* MUIMasterBase;
  struct IntuitionBase* IntuitionBase;
  GadgetSlot* gadgets;
  Object* topGroup;
  int32_t gadgetCount;
  Object* gauge;
};

// Variant B: 76 bytes, with dos.library in the base.
struct PluginBase76 {
  Library lib;
  BPTR segList;
  struct ExecBase* SysBase;
  struct UtilityBase* UtilityBase;
  struct MUIMasterBase* MUIMasterBase;
  struct IntuitionBase* IntuitionBase;
  struct DosLibrary* DOSBase;
  GadgetSlot* gadgets;
  Object* topGroup;
  int32_t gadgetCount;
  Object* gauge;
};

// Variant C: 60 bytes; exec, intuition, muimaster and dos live in the
// library's own data.
struct PluginBase60 {
  Library lib;
  BPTR segList;
  struct UtilityBase* UtilityBase;
  GadgetSlot* gadgets;
  Object* topGroup;
  int32_t gadgetCount;
  Object* gauge;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(Node) == 14);
static_assert(sizeof(Library) == 34);
static_assert(sizeof(Resident) == 32);
static_assert(sizeof(HostImage) == 28 && offsetof(HostImage, pixels) == 24);
static_assert(sizeof(PixelRect) == 16);
static_assert(sizeof(PluginBase72) == 72);
static_assert(offsetof(PluginBase72, segList) == 36 && offsetof(PluginBase72, SysBase) == 40);
static_assert(offsetof(PluginBase72, UtilityBase) == 44 && offsetof(PluginBase72, MUIMasterBase) == 48);
static_assert(offsetof(PluginBase72, IntuitionBase) == 52 && offsetof(PluginBase72, gadgets) == 56);
static_assert(offsetof(PluginBase72, topGroup) == 60 && offsetof(PluginBase72, gadgetCount) == 64);
static_assert(offsetof(PluginBase72, gauge) == 68);
static_assert(sizeof(PluginBase76) == 76);
static_assert(offsetof(PluginBase76, DOSBase) == 56 && offsetof(PluginBase76, gadgets) == 60);
static_assert(offsetof(PluginBase76, topGroup) == 64 && offsetof(PluginBase76, gadgetCount) == 68);
static_assert(offsetof(PluginBase76, gauge) == 72);
static_assert(sizeof(PluginBase60) == 60);
static_assert(offsetof(PluginBase60, segList) == 36 && offsetof(PluginBase60, UtilityBase) == 40);
static_assert(offsetof(PluginBase60, gadgets) == 44 && offsetof(PluginBase60, topGroup) == 48);
static_assert(offsetof(PluginBase60, gadgetCount) == 52 && offsetof(PluginBase60, gauge) == 56);
#endif

// Where the panel fields lie, whatever the variant: what a host needs to read
// a plug-in's gadget array. Found from the base's size (lib_PosSize).
struct PanelFields {
  GadgetSlot* const* gadgets;
  Object* const* topGroup;
  const int32_t* gadgetCount;
  Object* const* gauge;
};

inline bool panel_fields(const Library* lib, PanelFields* out) {
  auto take = [out](const auto* base) {
    *out = {&base->gadgets, &base->topGroup, &base->gadgetCount, &base->gauge};
    return true;
  };
  switch (lib->lib_PosSize) {
    case sizeof(PluginBase72):
      return take(reinterpret_cast<const PluginBase72*>(lib));
    case sizeof(PluginBase76):
      return take(reinterpret_cast<const PluginBase76*>(lib));
    case sizeof(PluginBase60):
      return take(reinterpret_cast<const PluginBase60*>(lib));
    default:
      return false;
  }
}
