// The tables of expected_calls.h, one plug-in at a time.
#include "calls/expected_calls.h"

namespace calls {

namespace {

// Adds quotes but escapes nothing. Text with control characters must be passed in the form the
// trace prints, such as "Test\\n" in C++ source for a backslash and an n.
std::string q(const std::string& text) { return "\"" + text + "\""; }

// The gadget array of a panel, at 8 bytes a slot: slots(12) is 96 bytes. It is the first block a
// panel allocates, hence the fixed mem1.
std::string slots(int count) { return "AllocVec(size=" + std::to_string(count * 8) + ", flags=0) -> \"mem1\""; }
// The number is the one lines() gives after renumbering, in order of first appearance, not the
// platform's raw one.
std::string alloc(int bytes, int mem) {
  return "AllocVec(size=" + std::to_string(bytes) + ", flags=0) -> \"mem" + std::to_string(mem) + "\"";
}
std::string free_vec(int mem) { return "FreeVec(memory=\"mem" + std::to_string(mem) + "\")"; }

// Empty tags give "tags=[]", which is how the plain spacer groups and rectangles are written. The
// result name is the class name with a number that counts objects of that class in order of
// creation, so moving a line in a panel means renumbering the later ones of its class.
std::string make(const std::string& class_name, const std::string& tags, const std::string& result) {
  return "MUI_NewObjectA(class=" + q(class_name) + ", tags=[" + tags + "]) -> " + q(result);
}
// Labels come from MUI_MakeObjectA, so they have a type, a text and flags in place of a class and
// a tag list.
std::string label(const std::string& text, const std::string& result) {
  return "MUI_MakeObjectA(type=1, text=" + q(text) + ", flags=\"MUIO_Label_FreeVert\") -> " + q(result);
}
// The value goes in as it is: numbers and bracketed lists are passed bare, while strings must go
// through q() first.
std::string tag(const std::string& name, const std::string& value) { return "[" + q(name) + "," + value + "]"; }
std::string child(const std::string& object) { return tag("MUIA_Group_Child", q(object)); }
// Keeps the order given, which is the order of the MUIA_Group_Child tags and so part of the
// comparison. Names built at run time, as in kernel(), go through child() instead.
std::string children(std::initializer_list<const char*> objects) {
  std::string out;
  for (const char* object : objects) out += (out.empty() ? "" : ",") + child(object);
  return out;
}
// Comes first among a horizontal group's tags. Tags are compared as text, so their order counts
// here and in the helpers below.
const std::string kHoriz = tag("MUIA_Group_Horiz", "1");
std::string hgroup(std::initializer_list<const char*> objects, const std::string& result) {
  return make("Group.mui", kHoriz + "," + children(objects), result);
}
std::string text_setmax(const std::string& text, const std::string& result) {
  return make("Text.mui", tag("MUIA_Text_SetMax", "1") + "," + tag("MUIA_Text_Contents", q(text)), result);
}
// The check mark of the "Realtime" and "Both Sizes" rows. It starts selected, which is why those
// panels set up their notifications or links directly as well as on the check mark.
const std::string kCheckmark = tag("MUIA_InputMode", "3") + "," + tag("MUIA_Image_Spec", "15") + "," +
                               tag("MUIA_ShowSelState", "1") + "," + tag("MUIA_Selected", "1") + "," +
                               tag("MUIA_Frame", "2");
// Gives no initial value, and the processing tables then read the minimum: slider(1, 200) is read
// as 1 and slider(0, 360) as 0. Median and tint write out their own tags because theirs have no
// MUIA_Slider_Horiz but do set a value and a width.
std::string slider(int min, int max) {
  return tag("MUIA_Slider_Horiz", "1") + "," + tag("MUIA_Numeric_Min", std::to_string(min)) + "," +
         tag("MUIA_Numeric_Max", std::to_string(max));
}
// The entries must already be quoted and separated by commas; only the brackets are added here.
// Callers that set an initial choice append MUIA_Radio_Active after these tags.
std::string radio(const std::string& title, const std::string& entries) {
  return tag("MUIA_Frame", "9") + "," + tag("MUIA_FrameTitle", q(title)) + "," + tag("MUIA_Background", "35") + "," +
         tag("MUIA_Radio_Entries", "[" + entries + "]");
}

std::string notify_words(const std::string& attribute, const std::string& trigger, const std::string& destination,
                         const std::string& message) {
  // Follows the layout of MUIM_Notify: attribute, trigger value, destination, then the message to
  // send, which starts with the count of its own words. The trigger is passed ready-made, because
  // it can be a bare number such as 1 or a quoted name such as MUIV_EveryTime.
  return q("MUIM_Notify") + "," + q(attribute) + "," + trigger + "," + q(destination) + "," + message;
}
std::string method(const std::string& object, const std::string& words) {
  return "DoMethodA(object=" + q(object) + ", message=[" + words + "])";
}
// The 1 counts the words after it, here the single word OptionsChanged.
std::string host_message() { return "1," + q("OptionsChanged"); }
// "target" is the second object the test passes to the panel. Any change of the attribute sends it
// the host message.
std::string notify_host(const std::string& object, const std::string& attribute) {
  return method(object, notify_words(attribute, q("MUIV_EveryTime"), "target", host_message()));
}
// On the check mark: selecting it gives the gadget its host notification again.
std::string relink_host(const std::string& check, const std::string& gadget, const std::string& attribute) {
  // The 6 counts the nested message: MUIM_Notify, the attribute, MUIV_EveryTime, target, the inner
  // 1 and OptionsChanged. It has to change together with host_message().
  return method(check, notify_words("MUIA_Selected", "1", gadget,
                                    "6," + notify_words(attribute, q("MUIV_EveryTime"), "target", host_message())));
}
// Clearing it kills the gadget's notifications on the attribute.
std::string kill_on_clear(const std::string& check, const std::string& gadget, const std::string& attribute) {
  // The 2 counts MUIM_KillNotify and the attribute. No destination is named, so it suits only
  // gadgets whose sole notification on the attribute is the host's; spread needs the narrower form
  // further down.
  return method(check, notify_words("MUIA_Selected", "0", gadget, "2," + q("MUIM_KillNotify") + "," + q(attribute)));
}

// The value is passed as printed: bare for numbers, through q() for the contents of a string
// gadget.
std::string get(const std::string& attribute, const std::string& object, const std::string& value) {
  return "GetAttr(attribute=" + q(attribute) + ", object=" + q(object) + ") -> " + value;
}
std::string gauge(int value) {
  return "SetAttrsA(object=\"gauge\", tags=[[\"MUIA_Gauge_Current\"," + std::to_string(value) + "]])";
}
std::string gauge_text(const std::string& text) {
  return "SetAttrsA(object=\"gauge\", tags=[[\"MUIA_Gauge_InfoText\"," + q(text) + "]])";
}
// The reporter: the start, a report for each value, the finish when asked.
Lines progress(const std::string& start, const std::string& report, std::initializer_list<int> values, bool finish) {
  // With the values 33, 66 and 100 and a finish this makes ten lines: two for the start, two for
  // each value and two for the finish. An empty list leaves only the start.
  Lines out = {gauge(0), gauge_text(start)};
  for (int value : values) {
    out.push_back(gauge(value));
    out.push_back(gauge_text(report));
  }
  // Callers pass false when the gauge is never reset, as in kernel3 and sample, or when blocks are
  // freed before the reset, as in median and tint, which write those lines out themselves.
  if (finish) {
    out.push_back(gauge(0));
    out.push_back(gauge_text("Ready"));
  }
  return out;
}
// Takes the left list by value and appends to that copy, so a table can be written as one sum of
// lists in the order of the calls.
Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The time is the one the test's fixture sets on the platform's clock. The stamp is written to
// memory the trace has no name for, hence "other".
const std::string kStamp = "DateStamp(date=\"other\") -> [1,2,3]";
// The 4 x 3 test image at 4 bytes a pixel, 48 bytes. It must change together with the image the
// test builds.
constexpr int kImageBytes = 4 * 3 * 4;
// The same image with one more pixel on each side, 6 x 5, which makes 120 bytes.
constexpr int kPaddedBytes = 6 * 5 * 4;

// The kernel panels: N x N cells, the factor and bias fields, their rows,
// the grid and the top group; N x N + 4 slots.
PluginCalls kernel(const char* key, int n, const char* title, const char* report, bool finish) {
  // The cells are String1 to String(cells), the factor is the next string and the bias the one
  // after. For n = 3 these are String1 to String9, String10 and String11, with 13 slots or 104
  // bytes; for n = 5 there are 29 slots or 232 bytes.
  const int cells = n * n;
  auto string = [](int i) { return "String" + std::to_string(i); };
  const std::string field = tag("MUIA_Frame", "4");
  Lines panel = {slots(cells + 4)};
  for (int i = 1; i <= cells; ++i) {
    panel.push_back(
        make("String.mui",
             field + "," + tag("MUIA_String_Contents", q("0")) + "," + tag("MUIA_String_Accept", q(".1234567890-")),
             string(i)));
  }
  // The accepted characters of the factor and the bias end in a second point, unlike those of the
  // cells. The lines are compared as text, so the two strings must stay distinct.
  panel.push_back(
      make("String.mui",
           field + "," + tag("MUIA_String_Contents", q("1.0")) + "," + tag("MUIA_String_Accept", q(".1234567890-.")),
           string(cells + 1)));
  panel.push_back(
      make("String.mui",
           field + "," + tag("MUIA_String_Contents", q("0.0")) + "," + tag("MUIA_String_Accept", q(".1234567890-.")),
           string(cells + 2)));
  panel.push_back(label("Factor", "Label1"));
  // The rows are made before the grid, so they are Group1 and Group2 and the grid is Group3,
  // although the grid comes first among the children of the top group.
  panel.push_back(make("Group.mui", kHoriz + "," + child("Label1") + "," + child(string(cells + 1)), "Group1"));
  panel.push_back(label("Bias", "Label2"));
  panel.push_back(make("Group.mui", kHoriz + "," + child("Label2") + "," + child(string(cells + 2)), "Group2"));
  std::string grid = tag("MUIA_Group_Columns", std::to_string(n)) + "," + tag("MUIA_Frame", "9") + "," +
                     tag("MUIA_FrameTitle", q(title)) + "," + tag("MUIA_Background", "35");
  // The cells are added row by row, and the column count alone breaks them into lines.
  for (int i = 1; i <= cells; ++i) grid += "," + child(string(i));
  panel.push_back(make("Group.mui", grid, "Group3"));
  // Must remain the last object made: the test takes the last MUI_NewObjectA line as the top group
  // it expects to be disposed at the close.
  panel.push_back(make("Group.mui", children({"Group3", "Group1", "Group2"}), "Group4"));
  // The factor and the bias are connected before the cells, the reverse of the order in which they
  // were created.
  panel.push_back(notify_host(string(cells + 1), "MUIA_String_Acknowledge"));
  panel.push_back(notify_host(string(cells + 2), "MUIA_String_Acknowledge"));
  for (int i = 1; i <= cells; ++i) panel.push_back(notify_host(string(i), "MUIA_String_Acknowledge"));
  // Only the 3 x 3 panel writes this debug line, once its notifications are set.
  if (n == 3) panel.push_back("debug(text=\"Kernel3: notification done\\n\")");

  Lines process;
  // The values are the contents the panel was created with, as the test changes nothing in
  // between. Here the cells come first, then the factor and the bias.
  for (int i = 1; i <= cells; ++i) process.push_back(get("MUIA_String_Contents", string(i), q("0")));
  process.push_back(get("MUIA_String_Contents", string(cells + 1), q("1.0")));
  process.push_back(get("MUIA_String_Contents", string(cells + 2), q("0.0")));
  // Number 2, because the gadget array of the panel still holds mem1.
  process.push_back(alloc(kImageBytes, 2));
  process = process + progress(std::string(title) + " Progress", report, {25, 50, 75, 100}, finish);
  process.push_back(free_vec(2));
  return {key, panel, process};
}

// The permutation panel of permute and resize.
Lines permute_panel() {
  const std::string entries = tag("MUIA_Cycle_Entries", "[\"Red\",\"Green\",\"Blue\"]");
  // Unlike kCheckmark this one sets neither MUIA_Selected nor MUIA_ShowSelState, so the boxes
  // start cleared and are read as 0 in permute_process().
  const std::string check =
      tag("MUIA_InputMode", "3") + "," + tag("MUIA_Image_Spec", "15") + "," + tag("MUIA_Frame", "2");
  return {slots(12),
          make("Cycle.mui", entries + "," + tag("MUIA_Cycle_Active", "0"), "Cycle1"),
          make("Cycle.mui", entries + "," + tag("MUIA_Cycle_Active", "1"), "Cycle2"),
          make("Cycle.mui", entries + "," + tag("MUIA_Cycle_Active", "2"), "Cycle3"),
          make("Text.mui", tag("MUIA_Text_Contents", q("\\u001brRed to")), "Text1"),
          make("Text.mui", tag("MUIA_Text_Contents", q("\\u001brGreen to")), "Text2"),
          make("Text.mui", tag("MUIA_Text_Contents", q("\\u001brBlue to")), "Text3"),
          make("Image.mui", check, "Image1"),
          make("Image.mui", check, "Image2"),
          make("Image.mui", check, "Image3"),
          make("Text.mui", tag("MUIA_Text_Contents", q("\\u001blInverse")), "Text4"),
          make("Text.mui", tag("MUIA_Text_Contents", q("\\u001blInverse")), "Text5"),
          make("Text.mui", tag("MUIA_Text_Contents", q("\\u001blInverse")), "Text6"),
          make("Group.mui",
               tag("MUIA_Group_Columns", "4") + "," +
                   children({"Text1", "Cycle1", "Image1", "Text4", "Text2", "Cycle2", "Image2", "Text5", "Text3",
                             "Cycle3", "Image3", "Text6"}),
               "Group1"),
          notify_host("Cycle1", "MUIA_Cycle_Active"),
          notify_host("Cycle2", "MUIA_Cycle_Active"),
          notify_host("Cycle3", "MUIA_Cycle_Active"),
          notify_host("Image1", "MUIA_Selected"),
          notify_host("Image2", "MUIA_Selected"),
          notify_host("Image3", "MUIA_Selected")};
}

Lines permute_process() {
  // The buffer is allocated before the gadgets are read, and freed only after the gauge has been
  // reset.
  return Lines{alloc(kImageBytes, 2),
               get("MUIA_Cycle_Active", "Cycle1", "0"),
               get("MUIA_Cycle_Active", "Cycle2", "1"),
               get("MUIA_Cycle_Active", "Cycle3", "2"),
               get("MUIA_Selected", "Image1", "0"),
               get("MUIA_Selected", "Image2", "0"),
               get("MUIA_Selected", "Image3", "0")} +
         progress("Permute Progress", "Counting...", {33, 66, 100}, true) + Lines{free_vec(2)};
}

// Spread's link of one slider to the other: `to` takes the value without notifying.
std::string link_words(const std::string& to) {
  // The 3 counts MUIM_NoNotifySet, the attribute and MUIV_TriggerValue, which MUI replaces with
  // the new value. A plain set would trigger the other slider's link in turn and send the host a
  // second message.
  return notify_words("MUIA_Numeric_Value", q("MUIV_EveryTime"), to,
                      "3," + q("MUIM_NoNotifySet") + "," + q("MUIA_Numeric_Value") + "," + q("MUIV_TriggerValue"));
}

// An entry holds the key, the panel lines and the processing lines, and may end with the number of
// allocations to list. The test looks the key up among the identity rows and throws if it is
// missing, so a new plug-in needs a row there too.
std::vector<PluginCalls> build() {
  std::vector<PluginCalls> all;
  const std::string normal_equal = q("Normal") + "," + q("Equal");

  // Without options there is nothing to notify about or to read, and this processing allocates no
  // buffer.
  all.push_back({"negative",
                 {slots(1), label("No options", "Label1"), hgroup({"Label1"}, "Group1")},
                 progress("Negative Progress", "Negative Progress", {33, 66, 100}, true)});

  all.push_back({"greyscale",
                 {slots(1), make("Radio.mui", radio("Select Mode", normal_equal), "Radio1"),
                  hgroup({"Radio1"}, "Group1"), notify_host("Radio1", "MUIA_Radio_Active")},
                 Lines{alloc(kImageBytes, 2), get("MUIA_Radio_Active", "Radio1", "0")} +
                     progress("Greyscale Progress", "Counting...", {33, 66, 100}, true) + Lines{free_vec(2)}});

  // Sample's panel is given no target, so its radio button notifies its own group. The 3 counts
  // MUIM_Set, MUIA_Selected and 1. The processing sets the gauge to 0 with an empty text and
  // reports nothing further.
  all.push_back({"sample",
                 {slots(1), make("Radio.mui", radio("Select Mode", normal_equal), "Radio1"),
                  make("Group.mui", child("Radio1"), "Group1"),
                  method("Radio1", notify_words("MUIA_Radio_Active", q("MUIV_EveryTime"), "Group1",
                                                "3," + q("MUIM_Set") + "," + q("MUIA_Selected") + ",1"))},
                 Lines{"debug(text=\"Test\\n\")", get("MUIA_Radio_Active", "Radio1", "0"), alloc(kImageBytes, 2)} +
                     progress("Sample Progress", "", {}, false) + Lines{free_vec(2)}});

  all.push_back(kernel("kernel5", 5, "Kernel5", "Kernel5 Progress", true));
  // With no finish the gauge is left at 100 with the text "Counting...".
  all.push_back(kernel("kernel3", 3, "Kernel3", "Counting...", false));

  // The closing 4 limits the list to the image buffer and the three blocks of 4 bytes; later
  // allocations are dropped together with their frees. The small blocks are freed in reverse
  // order, then the gauge is reset, and the image buffer goes last, so the finish is written out
  // by hand.
  all.push_back(
      {"median",
       {slots(5),
        make("Slider.mui",
             tag("MUIA_Numeric_Min", "1") + "," + tag("MUIA_Numeric_Max", "100") + "," +
                 tag("MUIA_Numeric_Value", "1") + "," + tag("MUIA_FixWidth", "100"),
             "Slider1"),
        make("Image.mui", kCheckmark, "Image1"), make("Rectangle.mui", "", "Rectangle1"), label("Radius", "Label1"),
        make("Rectangle.mui", "", "Rectangle2"), hgroup({"Rectangle1", "Label1", "Slider1", "Rectangle2"}, "Group1"),
        make("Rectangle.mui", "", "Rectangle3"), make("Group.mui", "", "Group2"), text_setmax("Realtime", "Text1"),
        make("Group.mui", "", "Group3"), hgroup({"Group2", "Text1", "Image1", "Group3"}, "Group4"),
        make("Rectangle.mui", "", "Rectangle4"), hgroup({"Rectangle3", "Group4", "Rectangle4"}, "Group5"),
        make("Group.mui", children({"Group1", "Group5"}), "Group6"), notify_host("Slider1", "MUIA_Numeric_Value"),
        relink_host("Image1", "Slider1", "MUIA_Numeric_Value"),
        kill_on_clear("Image1", "Slider1", "MUIA_Numeric_Value")},
       Lines{get("MUIA_Numeric_Value", "Slider1", "1"), alloc(kImageBytes, 2), alloc(4, 3), alloc(4, 4), alloc(4, 5)} +
           progress("Median Progress", "Counting...", {25, 50, 75, 100}, false) +
           Lines{free_vec(5), free_vec(4), free_vec(3), gauge(0), gauge_text("Ready"), free_vec(2)},
       4});

  // Gadget numbers follow creation, not the layout: Slider1 is the amplitude, Slider2 the period
  // and Slider3 the phase. The period is therefore connected and read before the amplitude. The
  // check mark relinks and kills only the sliders; the radio buttons keep their host notification.
  // The closing 1 lists the image buffer and leaves out later allocations.
  all.push_back(
      {"ripple",
       {slots(7),
        make("Slider.mui", slider(1, 200), "Slider1"),
        make("Slider.mui", slider(1, 200), "Slider2"),
        make("Slider.mui", slider(1, 360), "Slider3"),
        make("Radio.mui",
             radio("Orientation", q("Horizontal") + "," + q("Verical")) + "," + tag("MUIA_Radio_Active", "0"),
             "Radio1"),
        make("Radio.mui", radio("Wave Type", q("Sawtooth") + "," + q("Sine")) + "," + tag("MUIA_Radio_Active", "0"),
             "Radio2"),
        make("Radio.mui",
             radio("Edges", q("Wrap") + "," + q("Smear") + "," + q("Blank")) + "," + tag("MUIA_Radio_Active", "0"),
             "Radio3"),
        make("Image.mui", kCheckmark, "Image1"),
        hgroup({"Radio1", "Radio2"}, "Group1"),
        make("Group.mui", "", "Group2"),
        hgroup({"Radio3", "Group2"}, "Group3"),
        text_setmax("Period", "Text1"),
        hgroup({"Text1", "Slider2"}, "Group4"),
        text_setmax("Amplitude", "Text2"),
        hgroup({"Text2", "Slider1"}, "Group5"),
        text_setmax("Phase", "Text3"),
        hgroup({"Text3", "Slider3"}, "Group6"),
        make("Group.mui", "", "Group7"),
        text_setmax("Realtime", "Text4"),
        make("Group.mui", "", "Group8"),
        hgroup({"Group7", "Text4", "Image1", "Group8"}, "Group9"),
        make("Group.mui", children({"Group1", "Group3", "Group4", "Group5", "Group6", "Group9"}), "Group10"),
        notify_host("Radio1", "MUIA_Radio_Active"),
        notify_host("Radio2", "MUIA_Radio_Active"),
        notify_host("Radio3", "MUIA_Radio_Active"),
        notify_host("Slider2", "MUIA_Numeric_Value"),
        notify_host("Slider1", "MUIA_Numeric_Value"),
        notify_host("Slider3", "MUIA_Numeric_Value"),
        relink_host("Image1", "Slider1", "MUIA_Numeric_Value"),
        kill_on_clear("Image1", "Slider1", "MUIA_Numeric_Value"),
        relink_host("Image1", "Slider2", "MUIA_Numeric_Value"),
        kill_on_clear("Image1", "Slider2", "MUIA_Numeric_Value"),
        relink_host("Image1", "Slider3", "MUIA_Numeric_Value"),
        kill_on_clear("Image1", "Slider3", "MUIA_Numeric_Value")},
       Lines{get("MUIA_Numeric_Value", "Slider2", "1"), get("MUIA_Numeric_Value", "Slider1", "1"),
             get("MUIA_Radio_Active", "Radio1", "0"), get("MUIA_Radio_Active", "Radio2", "0"),
             get("MUIA_Radio_Active", "Radio3", "0"), get("MUIA_Numeric_Value", "Slider3", "1"),
             alloc(kImageBytes, 2)} +
           progress("Ripple Progress", "Ripple Progress", {33, 66, 100}, true) + Lines{free_vec(2)},
       1});

  // Here the check mark governs the radio button as well, and all relinks come before all kills,
  // where ripple sets them in pairs. The phase slider starts at 0 and is read as 0. Texts are
  // compared letter for letter, so a changed spelling in this table breaks the match.
  all.push_back(
      {"waves",
       {slots(5),
        make("Slider.mui", slider(0, 360), "Slider1"),
        make("Slider.mui", slider(1, 100), "Slider2"),
        make("Slider.mui", slider(1, 50), "Slider3"),
        make("Radio.mui", radio("Mode", q("Smear") + "," + q("Clear")) + "," + tag("MUIA_Radio_Active", "0"), "Radio1"),
        make("Image.mui", kCheckmark, "Image1"),
        make("Group.mui", "", "Group1"),
        make("Group.mui", "", "Group2"),
        hgroup({"Group1", "Radio1", "Group2"}, "Group3"),
        text_setmax("Phase", "Text1"),
        hgroup({"Text1", "Slider1"}, "Group4"),
        text_setmax("Amplitude", "Text2"),
        hgroup({"Text2", "Slider2"}, "Group5"),
        text_setmax("Wavelenght", "Text3"),
        hgroup({"Text3", "Slider3"}, "Group6"),
        make("Group.mui", "", "Group7"),
        text_setmax("Realtime", "Text4"),
        make("Group.mui", "", "Group8"),
        hgroup({"Group7", "Text4", "Image1", "Group8"}, "Group9"),
        make("Group.mui", children({"Group3", "Group4", "Group5", "Group6", "Group9"}), "Group10"),
        notify_host("Slider1", "MUIA_Numeric_Value"),
        notify_host("Slider2", "MUIA_Numeric_Value"),
        notify_host("Slider3", "MUIA_Numeric_Value"),
        notify_host("Radio1", "MUIA_Radio_Active"),
        relink_host("Image1", "Slider1", "MUIA_Numeric_Value"),
        relink_host("Image1", "Slider2", "MUIA_Numeric_Value"),
        relink_host("Image1", "Slider3", "MUIA_Numeric_Value"),
        relink_host("Image1", "Radio1", "MUIA_Radio_Active"),
        kill_on_clear("Image1", "Slider1", "MUIA_Numeric_Value"),
        kill_on_clear("Image1", "Slider2", "MUIA_Numeric_Value"),
        kill_on_clear("Image1", "Slider3", "MUIA_Numeric_Value"),
        kill_on_clear("Image1", "Radio1", "MUIA_Radio_Active")},
       Lines{get("MUIA_Numeric_Value", "Slider1", "0"), get("MUIA_Numeric_Value", "Slider2", "1"),
             get("MUIA_Radio_Active", "Radio1", "0"), get("MUIA_Numeric_Value", "Slider3", "1"),
             alloc(kImageBytes, 2)} +
           progress("Waves Progress", "Waves Progress", {33, 66, 100}, true) + Lines{free_vec(2)},
       1});

  // The kill of a link names its destination: each slider keeps its host
  // notification on the same attribute.
  const std::string unlink_x = method(
      "Image1", notify_words("MUIA_Selected", "0", "Slider1",
                             "3," + q("MUIM_KillNotifyObj") + "," + q("MUIA_Numeric_Value") + "," + q("Slider2")));
  // The mirror of unlink_x; both are needed, since either one alone would leave a link in one
  // direction. The 3 counts MUIM_KillNotifyObj, the attribute and the destination.
  const std::string unlink_y = method(
      "Image1", notify_words("MUIA_Selected", "0", "Slider2",
                             "3," + q("MUIM_KillNotifyObj") + "," + q("MUIA_Numeric_Value") + "," + q("Slider1")));
  // The 8 in front of link_words() counts its words: MUIM_Notify, the attribute, MUIV_EveryTime,
  // the other slider, the inner 3 and the three words of the set. The sliders are linked directly
  // first, as the check mark starts selected. The host notifications are added last and are not
  // touched by the unlinking.
  all.push_back({"spread",
                 {slots(3),
                  make("Slider.mui", slider(1, 256), "Slider1"),
                  make("Slider.mui", slider(1, 256), "Slider2"),
                  make("Image.mui", kCheckmark, "Image1"),
                  make("Text.mui", tag("MUIA_Text_Contents", q("Spread Amount")), "Text1"),
                  text_setmax("X", "Text2"),
                  hgroup({"Text2", "Slider1"}, "Group1"),
                  text_setmax("Y", "Text3"),
                  hgroup({"Text3", "Slider2"}, "Group2"),
                  text_setmax("Both Sizes", "Text4"),
                  make("Group.mui", "", "Group3"),
                  hgroup({"Text4", "Image1", "Group3"}, "Group4"),
                  make("Group.mui", children({"Text1", "Group1", "Group2", "Group4"}), "Group5"),
                  method("Slider2", link_words("Slider1")),
                  method("Slider1", link_words("Slider2")),
                  method("Image1", notify_words("MUIA_Selected", "1", "Slider2", "8," + link_words("Slider1"))),
                  method("Image1", notify_words("MUIA_Selected", "1", "Slider1", "8," + link_words("Slider2"))),
                  unlink_x,
                  unlink_y,
                  notify_host("Slider1", "MUIA_Numeric_Value"),
                  notify_host("Slider2", "MUIA_Numeric_Value")},
                 Lines{kStamp, alloc(kImageBytes, 2), get("MUIA_Numeric_Value", "Slider1", "1"),
                       get("MUIA_Numeric_Value", "Slider2", "1")} +
                     progress("Spread Progress", "Spread Progress", {33, 66, 100}, true) + Lines{free_vec(2)}});

  // The slider is read between the start of the gauge and the first report, which progress()
  // cannot express, so the lines are written one by one. There is a single report, at 40.
  all.push_back(
      {"randomize",
       {slots(2), make("Slider.mui", slider(1, 10), "Slider1"),
        make("Text.mui", tag("MUIA_Text_Contents", q("Iterations")), "Text1"),
        make("Group.mui", children({"Text1", "Slider1"}), "Group1"), notify_host("Slider1", "MUIA_Numeric_Value")},
       Lines{kStamp, alloc(kPaddedBytes, 2), gauge(0), gauge_text("Randomize Progress"),
             get("MUIA_Numeric_Value", "Slider1", "1"), gauge(40), gauge_text("Randomize Progress"), gauge(0),
             gauge_text("Ready"), free_vec(2)}});

  all.push_back({"permute", permute_panel(), permute_process()});
  // Resize receives two more arguments than permute in the test, yet its panel and its traced
  // calls are expected to be the same.
  all.push_back({"resize", permute_panel(), permute_process()});

  // The range runs below zero, so the value is set to 0 explicitly, and that is what the
  // processing reads back.
  const std::string tint_slider = tag("MUIA_Numeric_Min", "-100") + "," + tag("MUIA_Numeric_Max", "100") + "," +
                                  tag("MUIA_Numeric_Value", "0") + "," + tag("MUIA_FixWidth", "100");
  // Takes the three colour words as the trace prints them, in decimal with 32 bits a component.
  // 4278190080 is 0xFF000000, used for green and blue, while the red field's 4294901760 is
  // 0xFFFF0000.
  auto colorfield = [](const std::string& rgb, const std::string& result) {
    return make("Colorfield.mui",
                tag("MUIA_Frame", "8") + "," + tag("MUIA_Colorfield_RGB", rgb) + "," + tag("MUIA_FixWidth", "22"),
                result);
  };
  // The buffer is freed before the gauge is reset, so progress() leaves out the finish and the two
  // lines follow by hand.
  all.push_back(
      {"tint",
       {slots(6), make("Slider.mui", tint_slider, "Slider1"), make("Slider.mui", tint_slider, "Slider2"),
        make("Slider.mui", tint_slider, "Slider3"), colorfield("[4294901760,0,0]", "Colorfield1"),
        colorfield("[0,4278190080,0]", "Colorfield2"), colorfield("[0,0,4278190080]", "Colorfield3"),
        make("Group.mui",
             tag("MUIA_Group_Columns", "2") + "," + tag("MUIA_Frame", "9") + "," + tag("MUIA_Group_SameHeight", "1") +
                 "," + tag("MUIA_FrameTitle", q("Color Correction")) + "," +
                 children({"Colorfield1", "Slider1", "Colorfield2", "Slider2", "Colorfield3", "Slider3"}),
             "Group1"),
        notify_host("Slider1", "MUIA_Numeric_Value"), notify_host("Slider2", "MUIA_Numeric_Value"),
        notify_host("Slider3", "MUIA_Numeric_Value")},
       Lines{alloc(kImageBytes, 2), get("MUIA_Numeric_Value", "Slider1", "0"),
             get("MUIA_Numeric_Value", "Slider2", "0"), get("MUIA_Numeric_Value", "Slider3", "0")} +
           progress("Tint", "Counting...", {33, 66, 100}, false) + Lines{free_vec(2), gauge(0), gauge_text("Ready")}});

  // The panel selects entry 2, "Both", and the processing reads 2 back. Like randomize it works on
  // the padded buffer of 120 bytes and reports once, at 40.
  all.push_back(
      {"sobel",
       {slots(1),
        make("Radio.mui",
             radio("Sobel mode", q("Horizontal") + "," + q("Verical") + "," + q("Both")) + "," +
                 tag("MUIA_Radio_Active", "2"),
             "Radio1"),
        make("Group.mui", "", "Group1"), hgroup({"Group1"}, "Group2"),
        make("Group.mui", children({"Radio1", "Group2"}), "Group3"), notify_host("Radio1", "MUIA_Radio_Active")},
       Lines{alloc(kPaddedBytes, 2), get("MUIA_Radio_Active", "Radio1", "2")} +
           progress("Sobel Progress", "Sobel Progress", {40}, true) + Lines{free_vec(2)}});
  return all;
}

}  // namespace

// The lines for sample when it is given the argument string "1". Memory numbers start at the
// argument object, since the test records only the processing, so the image buffer is mem2. The
// parsed arguments are released before the object that held them, and no GetAttr or gauge line may
// appear.
const Lines kSampleWithArguments = {
    "debug(text=\"Test\\n\")",
    "AllocDosObject(type=5) -> \"mem1\"",
    "ReadArgs(template=\"MODE/N\", array=\"other\", args=\"mem1\", input=\"1\") -> \"mem1\"",
    "FreeArgs(args=\"mem1\")",
    "FreeDosObject(type=5, object=\"mem1\")",
    alloc(kImageBytes, 2),
    free_vec(2),
};

const std::vector<PluginCalls>& plugin_calls() {
  // Built on the first call and kept, so the reference stays valid until the program ends. build()
  // reads constants of this file such as kCheckmark and kStamp, which are set up at start-up; a
  // call from another file's static initialiser could come before them.
  static const std::vector<PluginCalls> all = build();
  return all;
}

}  // namespace calls
