// Resize: the channel permutation behind the long PluginProcess, with a flag,
// and an information query on the reserved vector.
//
// A flag other than 0 permutes the rectangle in place, exactly as permute.
// Flag 0 doubles the image: a new buffer (AllocVec, MEMF_CLEAR) of twice the
// width and height in which pixel (x, y) is pixel (x / 2, y / 2) of the
// permuted image, so each pixel becomes a 2 x 2 block (inside the rectangle
// permuted, outside it as it was). The old buffer is freed, the new one
// installed and the record rewritten to describe it. The record never claims
// a size its buffer does not have, since the host reads the buffer by it: when
// the new buffer cannot be had, nothing changes.
#include "resize.h"

#include <cstring>

#include "permutation.h"
#include "frame/progress.h"

namespace {

struct InfoEntry {
  bool answers;
  CONST_STRPTR text;  // an address as the answer, or null for the number
  IPTR number;
};

constexpr CONST_STRPTR kAuthorText = "plughost developers";

// Indexed by tag - first tag.
constexpr InfoEntry kInfo[resize_info::kLastTag - resize_info::kFirstTag + 1] = {
    {true, "resize.plugin", 0},                             // 0x81001000
    {false, nullptr, 0},        {true, "Tavlo plugin", 0},  // 0x81001002
    {true, kAuthorText, 0},                                 // 0x81001003
    {true, kAuthorText, 0},                                 // 0x81001004
    {false, nullptr, 0},        {false, nullptr, 0},       {false, nullptr, 0}, {false, nullptr, 0},
    {false, nullptr, 0},        {false, nullptr, 0},       {false, nullptr, 0}, {false, nullptr, 0},
    {false, nullptr, 0},        {true, nullptr, 1},  // 0x8100100E
    {true, nullptr, 0},                              // 0x8100100F
    {true, nullptr, 0},                              // 0x81001010
};

IPTR info_query(RegBlock* regs) {
  auto* cell = reinterpret_cast<resize_info::AnswerCell*>(regs->a[0]);
  if (cell == nullptr) return 0;
  // Modulo 2^32 and unsigned: tags below the first wrap round to large indexes.
  const ULONG index = static_cast<ULONG>(regs->d[0]) - resize_info::kFirstTag;
  if (index > resize_info::kLastTag - resize_info::kFirstTag) return 0;
  const InfoEntry& entry = kInfo[index];
  if (!entry.answers) return 0;
  *cell = entry.text != nullptr ? reinterpret_cast<IPTR>(entry.text) : entry.number;
  return 1;
}

// Flag 0. The bottom row of each doubled pair first receives the source row
// (permuted inside the rectangle), which is then spread into the top row two
// pixels per source pixel and the top row copied over the bottom one.
void double_image(const frame::ImageView& view, PluginBase* base) {
  const uint64_t width = static_cast<uint64_t>(view.width()) * 2;
  const uint64_t height = static_cast<uint64_t>(view.height()) * 2;
  const uint64_t bytes = width * height * kPixelBytes;
  if (width > 0x7FFFFFFF || height > 0x7FFFFFFF || bytes > 0xFFFFFFFFu) return;
  const frame::Sys sys(base);
  frame::Progress progress(base, sys, view.rows(), permute::kThreshold, permute::kReportText);
  auto* doubled = static_cast<uint8_t*>(sys.alloc(static_cast<ULONG>(bytes), MEMF_CLEAR));
  if (doubled == nullptr) return;
  const permute::Options options = permute::read_options(base, sys);
  const permute::RowKernel permute_row = permute::choose_kernel();

  progress.start(permute::kStartText);
  const ULONG source_row_bytes = static_cast<ULONG>(view.width()) * kPixelBytes;
  const size_t doubled_row_bytes = static_cast<size_t>(width) * kPixelBytes;
  for (int32_t y = 0; y < view.height(); ++y) {
    uint8_t* top_row = doubled + static_cast<size_t>(y) * 2 * doubled_row_bytes;
    uint8_t* bottom_row = top_row + doubled_row_bytes;
    const uint8_t* source = view.row(y);
    sys.copy(source, bottom_row, source_row_bytes);
    if (y >= view.top() && y < view.bottom()) {
      progress.advance();
      const size_t left = static_cast<size_t>(view.left()) * kPixelBytes;
      permute_row(source + left, bottom_row + left, view.columns(), options);
    }
    for (int32_t x = 0; x < view.width(); ++x) {
      const uint8_t* pixel = bottom_row + static_cast<size_t>(x) * kPixelBytes;
      std::memcpy(top_row + static_cast<size_t>(x) * 2 * kPixelBytes, pixel, kPixelBytes);
      std::memcpy(top_row + (static_cast<size_t>(x) * 2 + 1) * kPixelBytes, pixel, kPixelBytes);
    }
    sys.copy(top_row, bottom_row, static_cast<ULONG>(doubled_row_bytes));
  }
  progress.finish();

  HostImage* image = view.image();
  sys.free(image->pixels);
  image->pixels = doubled;
  image->magic = kHostImageMagic;
  image->depth = 32;
  image->width = static_cast<int32_t>(width);
  image->height = static_cast<int32_t>(height);
  image->halfWidth = image->width / 2;
  image->halfHeight = image->height / 2;
}

}  // namespace

Object* PluginCreateGui(Object* gauge, Object* target, PluginBase* base) {
  return permute::create_gui(gauge, target, base);
}

ULONG PluginProcess(HostImage* image, PixelRect* rect, LONG flag, APTR /*unused*/, PluginBase* base) {
  const frame::ImageView view(image, rect);
  if (!view) return 1;
  if (flag != 0) {
    permute::process_in_place(view, base);
  } else {
    double_image(view, base);
  }
  return 1;
}

PLUGIN_VECTORS_WITH_QUERY(PluginCreateGui, PluginProcess, info_query);
