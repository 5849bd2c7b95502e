// The call sequences the plug-ins are expected to make, written by hand from
// what each plug-in's interface says: the libraries its shell variant opens
// and closes, its panel's objects in creation order with their tags, its
// notifications in order, and one PluginProcess with the panel's initial
// values on a 4 x 3 image (the whole image as the rectangle).
//
// Gadget arrays hold one object reference per slot: on this host a
// reference is 8 bytes, so an array of n slots is n x 8 bytes.
#pragma once

#include <string>
#include <vector>

namespace calls {

using Lines = std::vector<std::string>;

// The shell variants: what LibInit and LibOpen open, and what the cleanup
// closes, in order.
struct VariantCalls {
  const char* variant;
  unsigned base_size;  // on the original platform; this host's pointers are wider
  Lines init;
  Lines open;
  Lines close;
};

inline const VariantCalls kVariantCalls[] = {
    {"A",
     72,
     {R"(OpenLibrary(name="utility.library", version=0) -> "utility.library")"},
     {R"(OpenLibrary(name="intuition.library", version=0) -> "intuition.library")",
      R"(OpenLibrary(name="muimaster.library", version=0) -> "muimaster.library")"},
     {R"(CloseLibrary(library="muimaster.library"))", R"(CloseLibrary(library="intuition.library"))"}},
    {"A50",
     72,
     {R"(OpenLibrary(name="utility.library", version=0) -> "utility.library")"},
     {R"(OpenLibrary(name="intuition.library", version=50) -> "intuition.library")",
      R"(OpenLibrary(name="muimaster.library", version=20) -> "muimaster.library")"},
     {R"(CloseLibrary(library="muimaster.library"))", R"(CloseLibrary(library="intuition.library"))"}},
    {"B",
     76,
     {R"(OpenLibrary(name="utility.library", version=0) -> "utility.library")"},
     {R"(OpenLibrary(name="intuition.library", version=50) -> "intuition.library")",
      R"(OpenLibrary(name="muimaster.library", version=20) -> "muimaster.library")",
      R"(OpenLibrary(name="dos.library", version=50) -> "dos.library")"},
     {R"(CloseLibrary(library="dos.library"))", R"(CloseLibrary(library="muimaster.library"))",
      R"(CloseLibrary(library="intuition.library"))"}},
    {"C",
     60,
     {R"(OpenLibrary(name="utility.library", version=0) -> "utility.library")",
      R"(OpenLibrary(name="dos.library", version=0) -> "dos.library")"},
     {R"(OpenLibrary(name="intuition.library", version=0) -> "intuition.library")",
      R"(OpenLibrary(name="muimaster.library", version=0) -> "muimaster.library")"},
     {R"(CloseLibrary(library="dos.library"))", R"(CloseLibrary(library="muimaster.library"))",
      R"(CloseLibrary(library="intuition.library"))"}},
};

// The identity of each plug-in as its file states it: name, version,
// revision, variant and the identification string.
struct IdentityRow {
  const char* key;
  const char* name;
  unsigned version;
  unsigned revision;
  const char* variant;
  const char* id_string;
};

inline const IdentityRow kIdentityRows[] = {
    {"negative", "negative.plugin", 1, 0, "A",
     "negative.plugin 1.0 (01.04.06) image filter for plughost, free software\r\n"},
    {"greyscale", "greyscale.plugin", 1, 1, "A50",
     "greyscale.plugin 1.1 (12.3.2007) image filter for plughost, free software\r\n"},
    {"sample", "sample.plugin", 1, 1, "C",
     "sample.plugin 1.1 (Jun 16 2009) image filter for plughost, free software\r\n"},
    {"kernel5", "kernel5.plugin", 1, 0, "A",
     "kernel5.plugin 1.0 (Nov 17 2009) image filter for plughost, free software\r\n"},
    {"kernel3", "kernel3.plugin", 1, 1, "A",
     "kernel3.plugin 1.1 (12.3.2007) image filter for plughost, free software\r\n"},
    {"median", "median.plugin", 1, 0, "A",
     "median.plugin 1.0 (Nov 17 2009) image filter for plughost, free software\r\n"},
    {"ripple", "ripple.plugin", 1, 1, "B",
     "ripple.plugin 1.1 (12.4.2008) image filter for plughost, free software\r\n"},
    {"waves", "waves.plugin", 1, 1, "B", "waves.plugin 1.1 (12.4.2008) image filter for plughost, free software\r\n"},
    {"spread", "spread.plugin", 1, 1, "B",
     "spread.plugin 1.1 (12.4.2008) image filter for plughost, free software\r\n"},
    {"randomize", "randomize.plugin", 1, 1, "B",
     "randomize.plugin 1.1 (12.4.2008) image filter for plughost, free software\r\n"},
    {"permute", "permute.plugin", 1, 1, "A",
     "permute.plugin 1.1 (12.3.2007) image filter for plughost, free software\r\n"},
    {"resize", "resize.plugin", 1, 1, "C",
     "resize.plugin 1.1 (12.3.2007) image filter for plughost, free software\r\n"},
    {"tint", "tint.plugin", 1, 1, "A", "tint.plugin 1.1 (12.3.2007) image filter for plughost, free software\r\n"},
    {"sobel", "sobel.plugin", 1, 1, "A50", "sobel.plugin 1.1 (12.4.2008) image filter for plughost, free software\r\n"},
};

// One plug-in's panel and PluginProcess. Process lines are the option reads,
// allocations, frees, gauge calls, clock reads, argument parsing and debug
// output; copies are left out. listed_allocations: the allocations of a call
// the interface lists; any after them are the filter's own (scratch memory,
// tables) and are set aside.
struct PluginCalls {
  const char* key;
  Lines panel;
  Lines process;
  int listed_allocations = -1;  // -1: every allocation is listed
};

const std::vector<PluginCalls>& plugin_calls();

// The sample's PluginProcess with the argument string "1", after a call
// without one: the mode parsed from the string, the gauge reference dropped.
extern const Lines kSampleWithArguments;

}  // namespace calls
