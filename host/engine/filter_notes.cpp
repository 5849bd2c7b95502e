#include "host/engine/filter_notes.h"

namespace plughost {

namespace {

constexpr FilterNote kNotes[] = {
    {"negative.plugin", "Replaces every colour channel by its complement, 255 minus the value; alpha stays.", ""},
    {"greyscale.plugin",
     "Turns every pixel grey: the plain average of red, green and blue (\"Normal\") or the weighted sum "
     "0.3 R + 0.59 G + 0.11 B (\"Equal\"); alpha stays.",
     ""},
    {"sample.plugin",
     "The greyscale filter as a script drives it: the argument string (--args) chooses the plain average or the "
     "weighted sum, as the radio does; it writes a line to the debug output at every call.",
     ""},
    {"kernel3.plugin",
     "Convolves each colour channel with a 3 x 3 kernel that you type in: the weighted sum of the neighbourhood, "
     "divided by Factor, plus Bias, kept within 0..255; edges wrap around.",
     "the initial kernel is all zeros, which turns the whole image black: set the coefficients first "
     "(for a box blur every Kernel3[i]=1 and Factor=9)."},
    {"kernel5.plugin",
     "Convolves each colour channel with a 5 x 5 kernel that you type in: the weighted sum of the neighbourhood, "
     "divided by Factor, plus Bias, kept within 0..255; edges wrap around.",
     "the initial kernel is all zeros, which turns the whole image black: set the coefficients first "
     "(for a box blur every Kernel5[i]=1 and Factor=25)."},
    {"median.plugin",
     "Replaces each colour channel by its median over a square window around the pixel; \"Radius\" is the "
     "window's side, so Radius=3 is a 3 x 3 median.",
     "the initial Radius of 1 is a window of one pixel, which leaves the image unchanged: use 3 or more."},
    {"ripple.plugin",
     "Shifts the rows sideways (\"Verical\") or the columns up and down (\"Horizontal\") along a sine or "
     "triangle wave of the period, amplitude and phase you set.",
     ""},
    {"waves.plugin",
     "Lays concentric waves over the rectangle, as if a stone had dropped into water at its centre: pixels are "
     "displaced along a sine of their distance from the centre.",
     ""},
    {"spread.plugin",
     "Scatters the pixels: each takes the colour of a random pixel nearby, up to about half the spread amount "
     "away; the random numbers come from the clock (--datestamp repeats a run).",
     ""},
    {"randomize.plugin",
     "Jitters the pixels: in each pass every pixel is kept or replaced by one of its four neighbours at random, "
     "as many passes as \"Iterations\" says; the random numbers come from the clock (--datestamp repeats a run).",
     ""},
    {"permute.plugin",
     "Rebuilds red, green and blue from the source channels: each source is sent to the output channel you pick, "
     "and each output can be inverted.",
     "the initial routing sends red to red, green to green and blue to blue without inverting, which leaves the "
     "image unchanged: pick another channel or an inversion."},
    {"resize.plugin",
     "The channel permutation of permute, with a flag: --flag 1 (the default) permutes in place, --flag 0 "
     "replaces the image by one twice as wide and twice as high.",
     "the initial routing sends every channel to itself without inverting, so with --flag 1 the image is left "
     "unchanged."},
    {"tint.plugin",
     "Raises or lowers red, green and blue, each by a percentage of its own value (-100 to 100), kept within "
     "0..255; alpha stays.",
     "the initial percentages are all 0, which leaves the image unchanged."},
    {"sobel.plugin",
     "Replaces each colour channel by the strength of its local change, the 3 x 3 Sobel operator across rows, "
     "across columns, or both: edges come out bright, flat areas dark.",
     ""},
};

}  // namespace

const FilterNote* filter_note(std::string_view library) {
  for (const FilterNote& note : kNotes) {
    if (note.library == library) return &note;
  }
  return nullptr;
}

std::string filter_note_text(std::string_view library) {
  const FilterNote* note = filter_note(library);
  if (note == nullptr) return {};
  std::string text = std::string(note->description) + "\n";
  if (!note->initial.empty()) text += "note: " + std::string(note->initial) + "\n";
  return text;
}

nlohmann::ordered_json filter_note_json(std::string_view library) {
  const FilterNote* note = filter_note(library);
  if (note == nullptr) return nullptr;
  return {{"description", note->description},
          {"initial_values", note->initial.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(note->initial)}};
}

}  // namespace plughost
