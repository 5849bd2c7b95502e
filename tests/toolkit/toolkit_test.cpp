// The toolkit as a plug-in reaches it (SetAttrsA, GetAttr, DoMethodA,
// MUI_NewObjectA, MUI_MakeObjectA, MUI_DisposeObject through the library
// bases) and as the host sees it (platform::mui).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/src/internal.h"

namespace {

namespace mui = platform::mui;
using mui::Kind;

// A host method that carries one word, so a test can see what a notification sent.
constexpr IPTR kProbe = 0x7EDA0600u;

// A number as a panel passes it: a LONG widened to a tag word.
IPTR num(LONG v) { return static_cast<IPTR>(v); }
// Only the address travels. Nothing is copied here, so the pointed-to storage has to outlive the
// call that reads the tag word.
IPTR ptr(const void* p) { return reinterpret_cast<IPTR>(p); }

// The null ends the list, which leaves three entries and valid active positions 0 to 2. The radio
// case below relies on this when 9 is pulled back to 2.
const char* const kRgbEntries[] = {"Red", "Green", "Blue", nullptr};

// Tests reach the toolkit through the helpers here and see its effects in two places:
// options_changed_ counts OptionsChanged messages and probes_ keeps the words that arrive with
// kProbe. An error the toolkit records and the test does not collect fails that test in TearDown.
class ToolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::reset();
    // message[0] is the method and its arguments follow. A kProbe message has one more word read
    // from it, so a notification that sends kProbe to this target must announce two words, not
    // one.
    target_ = mui::new_notify_target([this](Object*, const IPTR* message) -> IPTR {
      if (message[0] == OptionsChanged) ++options_changed_;
      if (message[0] == kProbe) probes_.push_back(message[1]);
      return 0;
    });
  }

  void TearDown() override {
    // A test that provokes misuse on purpose must collect the errors with take_errors() before it
    // ends. In the other tests this line also proves that the calls they made, including those
    // that returned null or 0, recorded nothing.
    EXPECT_EQ(platform::errors(), std::vector<std::string>()) << "misuse nobody expected";
    platform::clear_faults();
    platform::reset();
  }

  // Callers list only the real tags, because the TAG_DONE that ends the walk is added here. The
  // list dies when the function returns, so pointers in it are passed on but the list itself must
  // not be kept.
  Object* make(CONST_STRPTR class_name, std::initializer_list<TagItem> tags = {}) {
    std::vector<TagItem> list(tags);
    list.push_back({TAG_DONE, 0});
    return MUI_NewObjectA(class_name, list.data(), &muimaster_);
  }
  // Children become one MUIA_Group_Child tag each, in the order given. A null child is passed on
  // as a tag with the value 0 rather than dropped, which the failing-group test needs. When the
  // result is null, the children have been disposed of too.
  Object* group(std::initializer_list<Object*> children) {
    std::vector<TagItem> list;
    for (Object* child : children) list.push_back({MUIA_Group_Child, ptr(child)});
    list.push_back({TAG_DONE, 0});
    return MUI_NewObjectA(MUIC_Group, list.data(), &muimaster_);
  }
  Object* label(CONST_STRPTR text) {
    const IPTR params[] = {ptr(text), MUIO_Label_FreeVert};
    return MUI_MakeObjectA(MUIO_Label, params, &muimaster_);
  }
  // No value is given, so the slider starts at its lower end: slider(-50, 50) reads -50. A first
  // set to that same number is therefore no change and fires nothing.
  Object* slider(LONG min, LONG max) {
    return make(MUIC_Slider, {{MUIA_Slider_Horiz, TRUE}, {MUIA_Numeric_Min, num(min)}, {MUIA_Numeric_Max, num(max)}});
  }
  Object* checkmark(bool selected) {
    return make(MUIC_Image, {{MUIA_InputMode, MUIV_InputMode_Toggle},
                             {MUIA_Image_Spec, MUII_CheckMark},
                             {MUIA_Selected, selected ? TRUE : FALSE}});
  }

  // The result is the number of attributes the object took: 1 if it knows this one, even when the
  // value stays the same, and 0 if it does not.
  ULONG set(Object* object, Tag attribute, IPTR value) {
    const TagItem tags[] = {{attribute, value}, {TAG_DONE, 0}};
    return SetAttrsA(object, tags, &intuition_);
  }
  // Use this only for attributes the object knows. A refused read is reported as a failure with
  // the tag in hex, and the test then goes on with whatever value holds.
  IPTR get(Object* object, Tag attribute) {
    IPTR value = 0;
    EXPECT_EQ(GetAttr(attribute, object, &value, &intuition_), TRUE) << std::hex << attribute;
    return value;
  }
  // The word is cut to its low 32 bits before it is read as signed, so 0xFFFFFFFF comes out as -1
  // even where a tag word is wider than a LONG.
  LONG get_long(Object* object, Tag attribute) { return static_cast<LONG>(static_cast<ULONG>(get(object, attribute))); }
  // The text is copied into a string at once, so the result stays valid when the object later
  // changes its own buffer. The attribute must yield a non-null pointer.
  std::string get_text(Object* object, Tag attribute) { return reinterpret_cast<const char*>(get(object, attribute)); }
  // The first word is the method and the rest are its arguments. The array behind the braces lives
  // only until the call returns.
  IPTR method(Object* object, std::initializer_list<IPTR> words) {
    return DoMethodA(object, words.begin(), &intuition_);
  }

  // The panels' one notification: any change tells the host.
  void notify_host(Object* gadget, Tag attribute) {
    // After the attribute, the trigger and the destination comes the number of words to send, then
    // those words. The 1 covers OptionsChanged alone, and a wrong count would cut the message
    // short or read past it.
    method(gadget, {MUIM_Notify, attribute, MUIV_EveryTime, ptr(target_), 1, OptionsChanged});
  }
  // Two words are sent, kProbe and its argument. The argument may be MUIV_TriggerValue, which the
  // toolkit replaces with the new value when the notification fires.
  void notify_probe(Object* gadget, Tag attribute, IPTR trigger, IPTR word) {
    method(gadget, {MUIM_Notify, attribute, trigger, ptr(target_), 2, kProbe, word});
  }

  // Copying comes before clearing. Afterwards the record is empty, so the next call returns only
  // newer errors and TearDown does not fail on the ones already examined.
  std::vector<std::string> take_errors() {
    std::vector<std::string> out = platform::errors();
    platform::clear_errors();
    return out;
  }

  // Each base pairs a zeroed Library header with the host's table of entry points. The toolkit
  // calls take the matching base as their last argument, as they do in a plug-in.
  IntuitionBase intuition_{Library{}, &platform::internal::kIntuitionVectors};
  MUIMasterBase muimaster_{Library{}, &platform::internal::kMUIMasterVectors};
  Object* target_ = nullptr;
  // This is a running total for the whole test. Tests that start a new scenario set it to 0 by
  // hand, and probes_ is cleared in the same way.
  int options_changed_ = 0;
  std::vector<IPTR> probes_;
};

using toolkit_notify = ToolkitTest;
using toolkit_string = ToolkitTest;
using toolkit_objects = ToolkitTest;

// ---------------------------------------------------------------------------
// Values and notifications.

enum class SetPath { SetAttrs, MethodSet, UserSet };

// The same steps run through three ways of setting a value, which must agree on clamping and on
// when a notification fires. What counts as a change is the stored value after clamping, not the
// number passed in.
TEST_F(toolkit_notify, EveryChangeSendsOneOptionsChangedAndAnUnchangedSetNone) {
  struct Step {
    IPTR value;
    LONG read_back;
    int options_changed;  // in total, after the step
  };
  struct Case {
    const char* name;
    const char* class_name;
    std::vector<TagItem> tags;
    Tag attribute;
    std::vector<Step> steps;
  };
  // In the first case 300 is stored as 200 and counts as the third change. 400 is also stored as
  // 200, so the total stays at 3, and -5 becomes 1 for the fourth. In the second case -101 clamps
  // to the -100 already there and adds nothing.
  const Case cases[] = {
      {"slider 1..200, clamped",
       MUIC_Slider,
       {{MUIA_Numeric_Min, 1}, {MUIA_Numeric_Max, 200}},
       MUIA_Numeric_Value,
       {{5, 5, 1}, {5, 5, 1}, {7, 7, 2}, {300, 200, 3}, {400, 200, 3}, {num(-5), 1, 4}}},
      {"slider -100..100, only the low 32 bits count",
       MUIC_Slider,
       {{MUIA_Numeric_Min, num(-100)}, {MUIA_Numeric_Max, 100}, {MUIA_Numeric_Value, 0}},
       MUIA_Numeric_Value,
       {{num(-100), -100, 1}, {num(-100), -100, 1}, {num(-101), -100, 1}, {0, 0, 2}, {0xFFFFFFFFu, -1, 3}}},
      {"radio of three, kept inside the entries",
       MUIC_Radio,
       {{MUIA_Radio_Entries, ptr(kRgbEntries)}},
       MUIA_Radio_Active,
       {{1, 1, 1}, {1, 1, 1}, {2, 2, 2}, {9, 2, 2}, {num(-1), 0, 3}}},
      {"cycle starting at 1",
       MUIC_Cycle,
       {{MUIA_Cycle_Entries, ptr(kRgbEntries)}, {MUIA_Cycle_Active, 1}},
       MUIA_Cycle_Active,
       {{1, 1, 0}, {2, 2, 1}, {0, 0, 2}}},
      {"check mark, selected is 0 or 1",
       MUIC_Image,
       {{MUIA_InputMode, MUIV_InputMode_Toggle}, {MUIA_Image_Spec, MUII_CheckMark}, {MUIA_Selected, TRUE}},
       MUIA_Selected,
       {{5, 1, 0}, {0, 0, 1}, {0, 0, 1}, {1, 1, 2}}},
  };
  for (const Case& c : cases) {
    // A new gadget is built for each path, so each one starts from the same initial value and the
    // expected totals hold for all three.
    for (SetPath path : {SetPath::SetAttrs, SetPath::MethodSet, SetPath::UserSet}) {
      SCOPED_TRACE(std::string(c.name) + ", path " + std::to_string(static_cast<int>(path)));
      std::vector<TagItem> tags = c.tags;
      tags.push_back({TAG_DONE, 0});
      Object* gadget = MUI_NewObjectA(c.class_name, tags.data(), &muimaster_);
      ASSERT_NE(gadget, nullptr);
      notify_host(gadget, c.attribute);
      // The counter still holds the total of the previous gadget, while the steps count from zero.
      options_changed_ = 0;
      for (const Step& step : c.steps) {
        switch (path) {
          case SetPath::SetAttrs:
            // The count says that the attribute was recognised, not that it changed, so it is 1
            // for clamped and repeated values as well.
            EXPECT_EQ(set(gadget, c.attribute, step.value), 1u);
            break;
          case SetPath::MethodSet:
            EXPECT_EQ(method(gadget, {MUIM_Set, c.attribute, step.value}), TRUE);
            break;
          case SetPath::UserSet:
            mui::user_set(gadget, c.attribute, step.value);
            break;
        }
        EXPECT_EQ(get_long(gadget, c.attribute), step.read_back) << "after a set of " << step.value;
        EXPECT_EQ(options_changed_, step.options_changed) << "after a set of " << step.value;
      }
      MUI_DisposeObject(gadget, &muimaster_);
    }
  }
}

// A trigger is compared with the new value, and only when that value differs from the old one.
// Notifications on one attribute fire in the order they were added.
TEST_F(toolkit_notify, NotificationFiresOnEveryTimeOrOnItsTriggerValue) {
  Object* s = slider(-10, 100);
  notify_probe(s, MUIA_Numeric_Value, MUIV_EveryTime, 1);
  notify_probe(s, MUIA_Numeric_Value, 50, 2);
  notify_probe(s, MUIA_Numeric_Value, num(-3), 3);
  for (LONG v : {50, 50, -3, 7, 50}) set(s, MUIA_Numeric_Value, num(v));
  // The first 50 sends 1 and 2, and the second is no change. Then -3 sends 1 and 3, 7 matches no
  // trigger and sends 1, and the last 50 sends 1 and 2 again.
  EXPECT_EQ(probes_, (std::vector<IPTR>{1, 2, 1, 3, 1, 1, 2}));

  probes_.clear();
  Object* check = checkmark(true);
  notify_probe(check, MUIA_Selected, TRUE, 10);
  notify_probe(check, MUIA_Selected, FALSE, 11);
  for (IPTR v : {0, 0, 1, 7, 0}) mui::user_set(check, MUIA_Selected, v);
  // The mark starts selected, so the first 0 sends 11 and the second nothing. 1 sends 10, 7 is
  // stored as 1 and is no change, and the final 0 sends 11.
  EXPECT_EQ(probes_, (std::vector<IPTR>{11, 10, 11}));
}

TEST_F(toolkit_notify, TriggerValueIsReplacedByTheNewValue) {
  Object* a = slider(-50, 50);
  Object* b = slider(-50, 50);
  // The placeholder stands among the words to send, so when a becomes -7 the message that reaches
  // b is MUIM_Set with -7. A negative number shows that the sign survives the trip.
  method(a,
         {MUIM_Notify, MUIA_Numeric_Value, MUIV_EveryTime, ptr(b), 3, MUIM_Set, MUIA_Numeric_Value, MUIV_TriggerValue});
  notify_probe(a, MUIA_Numeric_Value, MUIV_EveryTime, MUIV_TriggerValue);
  set(a, MUIA_Numeric_Value, num(-7));
  EXPECT_EQ(get_long(b, MUIA_Numeric_Value), -7);
  EXPECT_EQ(probes_, (std::vector<IPTR>{num(-7)}));

  // A text attribute sends the object's own copy.
  probes_.clear();
  Object* field = make(MUIC_String, {{MUIA_String_Contents, ptr("1")}});
  notify_probe(field, MUIA_String_Contents, MUIV_EveryTime, MUIV_TriggerValue);
  ASSERT_TRUE(mui::user_type(field, '2'));
  ASSERT_EQ(probes_.size(), 1u);
  // The pointers themselves are compared: the notification hands out the same buffer that a later
  // read returns, and by then it already holds the typed character.
  EXPECT_EQ(probes_[0], get(field, MUIA_String_Contents));
  EXPECT_STREQ(reinterpret_cast<const char*>(probes_[0]), "12");
}

// A plug-in can use an attribute of its own group as a flag for the host. The radio button raises
// MUIA_Selected on the group, and the host sees that by observing the group's sets or by reading
// the attribute.
TEST_F(toolkit_notify, SampleSignalsAChangeOnItsOwnTopGroup) {
  Object* radio = make(MUIC_Radio, {{MUIA_Radio_Entries, ptr(kRgbEntries)}});
  Object* top = group({radio});
  method(radio, {MUIM_Notify, MUIA_Radio_Active, MUIV_EveryTime, ptr(top), 3, MUIM_Set, MUIA_Selected, TRUE});
  std::vector<IPTR> heard;
  mui::observe_sets(top, [&](Object*, Tag tag, IPTR value) {
    if (tag == MUIA_Selected) heard.push_back(value);
  });
  mui::user_set(radio, MUIA_Radio_Active, 1);
  EXPECT_EQ(get(top, MUIA_Selected), TRUE);
  // The flag has to go back to FALSE first, or the second check for TRUE would pass without a
  // second notification. The observer hears this quiet set too, which explains the FALSE in the
  // middle of the list.
  method(top, {MUIM_NoNotifySet, MUIA_Selected, FALSE});
  mui::user_set(radio, MUIA_Radio_Active, 2);
  EXPECT_EQ(get(top, MUIA_Selected), TRUE);
  EXPECT_EQ(heard, (std::vector<IPTR>{TRUE, FALSE, TRUE}));
}

// The new value is stored and can be read back, and only the object's own notifications are held
// back. Observers are not part of that silence.
TEST_F(toolkit_notify, NoNotifySetChangesTheValueWithoutFiring) {
  Object* a = slider(0, 100);
  Object* b = slider(0, 100);
  notify_host(b, MUIA_Numeric_Value);
  std::vector<IPTR> heard;
  mui::observe_sets(b, [&](Object*, Tag, IPTR value) { heard.push_back(value); });

  method(b, {MUIM_NoNotifySet, MUIA_Numeric_Value, 30});
  EXPECT_EQ(get_long(b, MUIA_Numeric_Value), 30);
  EXPECT_EQ(options_changed_, 0);
  // The quiet set already stored 30, so an ordinary set of 30 finds nothing to change. A quiet set
  // must not leave a pending notification behind.
  method(b, {MUIM_Set, MUIA_Numeric_Value, 30});  // no change now
  EXPECT_EQ(options_changed_, 0);

  // A link that sets without notifying: only b's own notifications stay quiet.
  method(a, {MUIM_Notify, MUIA_Numeric_Value, MUIV_EveryTime, ptr(b), 3, MUIM_NoNotifySet, MUIA_Numeric_Value,
             MUIV_TriggerValue});
  notify_host(a, MUIA_Numeric_Value);
  mui::user_set(a, MUIA_Numeric_Value, 40);
  EXPECT_EQ(get_long(b, MUIA_Numeric_Value), 40);
  EXPECT_EQ(options_changed_, 1);
  // The three entries are the quiet 30, the repeated 30 that changed nothing, and the 40 that came
  // over the link from a. The host was told once, by a.
  EXPECT_EQ(heard, (std::vector<IPTR>{30, 30, 40}));
}

// After the kill, the change of MUIA_Selected is silent and the change of MUIA_Frame still reaches
// the host, so the total is 1.
TEST_F(toolkit_notify, KillNotifyRemovesOneAttributeOnly) {
  Object* check = checkmark(false);
  notify_host(check, MUIA_Selected);
  notify_host(check, MUIA_Frame);
  method(check, {MUIM_KillNotify, MUIA_Selected});
  EXPECT_EQ(mui::notification_count(check, MUIA_Selected), 0u);
  EXPECT_EQ(mui::notification_count(check, MUIA_Frame), 1u);
  mui::user_set(check, MUIA_Selected, TRUE);
  mui::user_set(check, MUIA_Frame, MUIV_Frame_ImageButton);
  EXPECT_EQ(options_changed_, 1);
}

// Spread's "Both Sizes": each slider carries its link to the other and its
// host notification on the same attribute; clearing the check mark kills the
// links only.
TEST_F(toolkit_notify, BothSizesKillsAndAddsTheLinksAndKeepsTheHostNotifications) {
  Object* x = slider(1, 256);
  Object* y = slider(1, 256);
  Object* both = checkmark(true);
  // The link to a slider: it takes the value without notifying.
  auto link = [&](Object* to) {
    // The message is eight words long, and the relink notifications below announce 8 to carry it
    // whole. MUIM_NoNotifySet stops the receiving slider from telling the host as well, so one
    // movement counts once.
    return std::vector<IPTR>{MUIM_Notify, MUIA_Numeric_Value, MUIV_EveryTime,     ptr(to),
                             3,           MUIM_NoNotifySet,   MUIA_Numeric_Value, MUIV_TriggerValue};
  };
  DoMethodA(y, link(x).data(), &intuition_);
  DoMethodA(x, link(y).data(), &intuition_);
  // This is a notification whose message adds another notification. The inner MUIV_EveryTime and
  // MUIV_TriggerValue must reach y unchanged. If the check mark's TRUE replaced them, the new link
  // would wait for the value 1 or always pass 1 on.
  std::vector<IPTR> relink_y = {MUIM_Notify, MUIA_Selected, TRUE, ptr(y), 8};
  std::vector<IPTR> relink_x = {MUIM_Notify, MUIA_Selected, TRUE, ptr(x), 8};
  for (IPTR w : link(x)) relink_y.push_back(w);
  for (IPTR w : link(y)) relink_x.push_back(w);
  DoMethodA(both, relink_y.data(), &intuition_);
  DoMethodA(both, relink_x.data(), &intuition_);
  // MUIM_KillNotifyObj removes only notifications on the attribute that point at the given object.
  // The link from x points at y and goes. The host notification points at target_ and stays.
  method(both, {MUIM_Notify, MUIA_Selected, FALSE, ptr(x), 3, MUIM_KillNotifyObj, MUIA_Numeric_Value, ptr(y)});
  method(both, {MUIM_Notify, MUIA_Selected, FALSE, ptr(y), 3, MUIM_KillNotifyObj, MUIA_Numeric_Value, ptr(x)});
  notify_host(x, MUIA_Numeric_Value);
  notify_host(y, MUIA_Numeric_Value);

  struct Step {
    Object* gadget;
    Tag attribute;
    IPTR value;
    LONG x, y;
    int options_changed;  // in total
    size_t notes;         // on each slider's value: 2 with the link, 1 without
  };
  // Moving x to 10 moves y as well but adds only one to the total. With the links gone, 30 and 25
  // stay apart, and selecting the mark again restores the links without aligning the values.
  // Selecting it twice is no change, so no second link is added and notes stays at 2.
  std::vector<Step> steps = {
      {x, MUIA_Numeric_Value, 10, 10, 10, 1, 2},  {y, MUIA_Numeric_Value, 20, 20, 20, 2, 2},
      {both, MUIA_Selected, FALSE, 20, 20, 2, 1}, {x, MUIA_Numeric_Value, 30, 30, 20, 3, 1},
      {y, MUIA_Numeric_Value, 25, 30, 25, 4, 1},  {both, MUIA_Selected, TRUE, 30, 25, 4, 2},
      {both, MUIA_Selected, TRUE, 30, 25, 4, 2},  {y, MUIA_Numeric_Value, 40, 40, 40, 5, 2},
  };
  // Repeated clearing and selecting must bring notes back to exactly 1 and 2. A link that survived
  // a kill, or was added twice, would show up as a growing count.
  for (int round = 0; round < 3; ++round) {
    steps.push_back({both, MUIA_Selected, FALSE, 40, 40, 5, 1});
    steps.push_back({both, MUIA_Selected, TRUE, 40, 40, 5, 2});
  }
  steps.push_back({x, MUIA_Numeric_Value, 50, 50, 50, 6, 2});
  steps.push_back({both, MUIA_Selected, FALSE, 50, 50, 6, 1});
  steps.push_back({y, MUIA_Numeric_Value, 60, 50, 60, 7, 1});

  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    mui::user_set(step.gadget, step.attribute, step.value);
    EXPECT_EQ(get_long(x, MUIA_Numeric_Value), step.x);
    EXPECT_EQ(get_long(y, MUIA_Numeric_Value), step.y);
    EXPECT_EQ(options_changed_, step.options_changed);
    EXPECT_EQ(mui::notification_count(x, MUIA_Numeric_Value), step.notes);
    EXPECT_EQ(mui::notification_count(y, MUIA_Numeric_Value), step.notes);
  }
}

// "Realtime": selecting the check mark gives the slider its host notification
// again, clearing it kills the slider's notifications on the value.
TEST_F(toolkit_notify, RealtimeCheckMarkAddsAndKillsTheSliderNotification) {
  Object* s = slider(1, 200);
  Object* realtime = checkmark(true);
  // The check mark starts selected, but adding a notification to it does not fire it. The slider
  // therefore gets its first host notification directly.
  notify_host(s, MUIA_Numeric_Value);
  // The 6 covers the complete inner message, from MUIM_Notify to OptionsChanged. The 1 near the
  // end belongs to that inner notification and counts its single word.
  method(realtime, {MUIM_Notify, MUIA_Selected, TRUE, ptr(s), 6, MUIM_Notify, MUIA_Numeric_Value, MUIV_EveryTime,
                    ptr(target_), 1, OptionsChanged});
  method(realtime, {MUIM_Notify, MUIA_Selected, FALSE, ptr(s), 2, MUIM_KillNotify, MUIA_Numeric_Value});

  struct Step {
    Object* gadget;
    Tag attribute;
    IPTR value;
    int options_changed;  // in total
    size_t notes;         // on the slider's value
  };
  // While the notification is gone, 6 and 7 are stored and the total stays at 1. Nothing is made
  // up for later: selecting the mark again adds no count, and only the next change, to 8, does.
  std::vector<Step> steps = {
      {s, MUIA_Numeric_Value, 5, 1, 1},
      {realtime, MUIA_Selected, FALSE, 1, 0},
      {s, MUIA_Numeric_Value, 6, 1, 0},
      {s, MUIA_Numeric_Value, 7, 1, 0},
      {realtime, MUIA_Selected, TRUE, 1, 1},
      // The re-added notification fires on every value, not only on TRUE.
      {s, MUIA_Numeric_Value, 8, 2, 1},
      {s, MUIA_Numeric_Value, 1, 3, 1},
      {realtime, MUIA_Selected, TRUE, 3, 1},
  };
  for (int round = 0; round < 3; ++round) {
    steps.push_back({realtime, MUIA_Selected, FALSE, 3, 0});
    steps.push_back({realtime, MUIA_Selected, TRUE, 3, 1});
  }
  steps.push_back({s, MUIA_Numeric_Value, 9, 4, 1});
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    mui::user_set(step.gadget, step.attribute, step.value);
    EXPECT_EQ(options_changed_, step.options_changed);
    EXPECT_EQ(mui::notification_count(s, MUIA_Numeric_Value), step.notes);
  }
}

TEST_F(toolkit_notify, NotificationsMayChangeNotificationsWhileTheyFire) {
  // One that kills a later one: the later one does not fire.
  Object* a = slider(0, 100);
  // This one was added first, so it fires first and removes the host notification before its turn
  // comes. Only the killer itself is left on the attribute.
  method(a, {MUIM_Notify, MUIA_Numeric_Value, MUIV_EveryTime, ptr(a), 3, MUIM_KillNotifyObj, MUIA_Numeric_Value,
             ptr(target_)});
  notify_host(a, MUIA_Numeric_Value);
  set(a, MUIA_Numeric_Value, 5);
  EXPECT_EQ(options_changed_, 0);
  EXPECT_EQ(mui::notification_count(a, MUIA_Numeric_Value), 1u);

  // One that adds another: the new one fires from the next change on.
  Object* b = slider(0, 100);
  // Each change adds one more host notification, which must not take part in the round that
  // created it. The totals are 0, then 0 + 1 = 1, then 1 + 2 = 3. At the end there are three added
  // ones plus the adder, which makes 4.
  method(b, {MUIM_Notify, MUIA_Numeric_Value, MUIV_EveryTime, ptr(b), 6, MUIM_Notify, MUIA_Numeric_Value,
             MUIV_EveryTime, ptr(target_), 1, OptionsChanged});
  const int expected[] = {0, 1, 3};  // 0, then 1, then 2 more
  for (int i = 0; i < 3; ++i) {
    set(b, MUIA_Numeric_Value, 5 + static_cast<IPTR>(i));
    EXPECT_EQ(options_changed_, expected[i]) << "set " << i;
  }
  EXPECT_EQ(mui::notification_count(b, MUIA_Numeric_Value), 4u);

  // One whose handler disposes of the firing object: the rest are dropped.
  options_changed_ = 0;
  Object* c = slider(0, 100);
  // The handler disposes of c while c is still working through its notifications. The firing loop
  // has to notice this and must not touch the object or its remaining entries afterwards.
  Object* disposer = mui::new_notify_target([&](Object*, const IPTR*) -> IPTR {
    mui::dispose(c);
    return 0;
  });
  method(c, {MUIM_Notify, MUIA_Numeric_Value, MUIV_EveryTime, ptr(disposer), 1, kProbe});
  notify_host(c, MUIA_Numeric_Value);
  set(c, MUIA_Numeric_Value, 9);
  EXPECT_FALSE(mui::is_live(c));
  EXPECT_EQ(options_changed_, 0);
  // The disposer is a separate object that belongs to no group, so disposing of c does not take it
  // along.
  mui::dispose(disposer);
}

TEST_F(toolkit_notify, RunawayNotificationsStopAtTheDepthLimit) {
  // An event that sets itself again: every set fires, so only the limit stops it.
  Object* field = make(MUIC_String, {});
  // An acknowledge is an event and not a value, so setting it to the same text fires again. The
  // check for an unchanged value, which ends the slider loop below, does not help here.
  method(field, {MUIM_Notify, MUIA_String_Acknowledge, MUIV_EveryTime, ptr(field), 3, MUIM_Set, MUIA_String_Acknowledge,
                 MUIV_TriggerValue});
  mui::user_return(field);
  const std::vector<std::string> errors = take_errors();
  // The whole chain leaves a single error, recorded when the limit is hit, and not one for each
  // nested level.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("nested"), std::string::npos) << errors[0];

  // Two sliders that set each other stop by themselves: the echo changes nothing.
  Object* a = slider(0, 100);
  Object* b = slider(0, 100);
  // The two notifications form a ring. Setting a to 33 sets b to 33, which sets a to 33 again.
  // That last set is no change, so the ring ends and the host hears of b once.
  for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    method(from, {MUIM_Notify, MUIA_Numeric_Value, MUIV_EveryTime, ptr(to), 3, MUIM_Set, MUIA_Numeric_Value,
                  MUIV_TriggerValue});
  }
  notify_host(b, MUIA_Numeric_Value);
  mui::user_set(a, MUIA_Numeric_Value, 33);
  EXPECT_EQ(get_long(b, MUIA_Numeric_Value), 33);
  EXPECT_EQ(options_changed_, 1);
}

TEST_F(toolkit_notify, DisposedDestinationIsSkippedAndRecorded) {
  Object* s = slider(0, 100);
  Object* gone = mui::new_notify_target([](Object*, const IPTR*) -> IPTR { return 0; });
  // This is added before the host notification, so the dead destination comes up first. A total of
  // 1 shows that skipping it does not end the round, and the one recorded error names the cause.
  method(s, {MUIM_Notify, MUIA_Numeric_Value, MUIV_EveryTime, ptr(gone), 1, kProbe});
  notify_host(s, MUIA_Numeric_Value);
  mui::dispose(gone);
  mui::user_set(s, MUIA_Numeric_Value, 3);
  EXPECT_EQ(options_changed_, 1);
  const std::vector<std::string> errors = take_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("not a live object"), std::string::npos) << errors[0];
}

// Observers report sets, not changes: unchanged and quiet sets are heard too. They run before the
// notifications, so each entry notes the total as it stood at that moment.
TEST_F(toolkit_notify, ObserversHearEverySetInOrderBeforeNotificationsFire) {
  Object* s = slider(0, 100);
  notify_host(s, MUIA_Numeric_Value);
  struct Heard {
    Tag tag;
    IPTR value;
    int options_changed_before;
    bool operator==(const Heard&) const = default;
  };
  std::vector<Heard> heard;
  mui::observe_sets(s, [&](Object*, Tag tag, IPTR value) { heard.push_back({tag, value, options_changed_}); });
  const TagItem tags[] = {{MUIA_Numeric_Value, 5}, {MUIA_Numeric_Min, 0}, {TAG_DONE, 0}};
  SetAttrsA(s, tags, &intuition_);
  method(s, {MUIM_NoNotifySet, MUIA_Numeric_Value, 6});
  method(s, {MUIM_Set, MUIA_Numeric_Value, 6});
  mui::user_set(s, MUIA_Numeric_Value, 7);
  // The first set is heard at total 0 and then fires. MUIA_Numeric_Min is heard at 1 because the
  // tags of one call are handled one after another, notifications included. The set to 7 is heard
  // at 1 and brings the total to 2.
  const std::vector<Heard> expected = {{MUIA_Numeric_Value, 5, 0},
                                       {MUIA_Numeric_Min, 0, 1},
                                       {MUIA_Numeric_Value, 6, 1},
                                       {MUIA_Numeric_Value, 6, 1},
                                       {MUIA_Numeric_Value, 7, 1}};
  EXPECT_EQ(heard, expected);
  EXPECT_EQ(options_changed_, 2);
}

TEST_F(toolkit_notify, GaugeObserverHearsTheProgressCalls) {
  std::vector<std::pair<Tag, IPTR>> calls;
  Object* gauge = mui::new_gauge([&](Object*, Tag tag, IPTR value) { calls.emplace_back(tag, value); });
  static const char kReady[] = "Ready";
  set(gauge, MUIA_Gauge_Current, 0);
  set(gauge, MUIA_Gauge_InfoText, ptr(kReady));
  set(gauge, MUIA_Gauge_InfoText, ptr(kReady));
  // The repeated text is listed twice, since the observer hears each call and not each change. It
  // receives the caller's own pointer, which is why the addresses can be compared.
  const std::vector<std::pair<Tag, IPTR>> expected = {
      {MUIA_Gauge_Current, 0}, {MUIA_Gauge_InfoText, ptr(kReady)}, {MUIA_Gauge_InfoText, ptr(kReady)}};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(mui::text(gauge), "Ready");
  mui::dispose(gauge);
}

// ---------------------------------------------------------------------------
// String fields.

TEST_F(toolkit_string, StringAcceptFiltersTypedCharacters) {
  struct Case {
    const char* accept;  // null: not set
    const char* typed;
    const char* contents;
    const char* accepted;  // per typed character
  };
  // In the first case the letter, the space and the x are refused, and the rest joins up as -1.59.
  // A refused character leaves the contents alone and does not stop the ones after it.
  const Case cases[] = {
      {".1234567890-", "-1a.5 x9", "-1.59", "yynyynny"},
      {nullptr, "a b", "a b", "yyy"},
      {"", "1", "", "n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("typed ") + c.typed);
    Object* field =
        c.accept != nullptr ? make(MUIC_String, {{MUIA_String_Accept, ptr(c.accept)}}) : make(MUIC_String, {});
    notify_host(field, MUIA_String_Contents);
    options_changed_ = 0;
    std::string accepted;
    // Characters go in one at a time, as from a keyboard, and the answers are collected into a
    // string that lines up with the typed text.
    for (const char* p = c.typed; *p != '\0'; ++p) accepted += mui::user_type(field, *p) ? 'y' : 'n';
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(mui::text(field), c.contents);
    EXPECT_EQ(get_text(field, MUIA_String_Contents), c.contents);
    // Each accepted character is a change of the contents; a refused one is none.
    EXPECT_EQ(options_changed_, std::count(accepted.begin(), accepted.end(), 'y'));
    MUI_DisposeObject(field, &muimaster_);
  }
}

TEST_F(toolkit_string, AcknowledgeFiresOnEveryReturnAndTypingDoesNot) {
  Object* field = make(MUIC_String, {{MUIA_String_Contents, ptr("0.0")}, {MUIA_String_Accept, ptr(".1234567890-.")}});
  notify_host(field, MUIA_String_Acknowledge);
  mui::user_type(field, '5');
  EXPECT_EQ(options_changed_, 0);
  // The contents do not change between the presses, yet each one counts. Return is treated as an
  // event, so the usual check for an unchanged value must not apply to it.
  for (int i = 1; i <= 3; ++i) {
    mui::user_return(field);
    EXPECT_EQ(options_changed_, i);
  }
  EXPECT_STREQ(reinterpret_cast<const char*>(get(field, MUIA_String_Acknowledge)), "0.05");

  mui::user_clear(field);
  EXPECT_EQ(mui::text(field), "");
  EXPECT_EQ(get_text(field, MUIA_String_Contents), "");
  mui::user_return(field);
  // The total was 3 before the field was cleared, so clearing did not acknowledge anything. The
  // return on the emptied field did.
  EXPECT_EQ(options_changed_, 4);
}

TEST_F(toolkit_string, TextsAreCopiedIntoTheObject) {
  char contents[] = "0";
  char title[] = "Kernel3";
  Object* field = make(MUIC_String, {{MUIA_String_Contents, ptr(contents)}, {MUIA_FrameTitle, ptr(title)}});
  // The caller's buffers are overwritten after creation. An object that had kept the pointers
  // would now show the altered texts.
  contents[0] = '9';
  title[0] = 'X';
  EXPECT_NE(get(field, MUIA_String_Contents), ptr(contents));
  EXPECT_EQ(get_text(field, MUIA_String_Contents), "0");
  EXPECT_EQ(mui::frame_title(field), "Kernel3");

  Object* right = make(MUIC_Text, {{MUIA_Text_Contents, ptr(MUIX_R "Red to")}});
  // The MUIX_R prefix is an escape sequence and stays in the stored text. Host code that draws or
  // compares the text has to deal with it.
  EXPECT_EQ(mui::text(right), "\033rRed to");
  Object* factor = label("Factor");
  EXPECT_EQ(mui::kind(factor), Kind::Label);
  EXPECT_EQ(mui::text(factor), "Factor");
  EXPECT_EQ(get_text(factor, MUIA_Text_Contents), "Factor");
  Object* plain = make(MUIC_String, {});
  // A field made without contents yields a readable empty text and not a null pointer, which
  // get_text() could not turn into a string.
  EXPECT_EQ(get_text(plain, MUIA_String_Contents), "");
}

// ---------------------------------------------------------------------------
// Classes and attributes.

TEST_F(toolkit_objects, ClassesKindsAndTheAttributesTheyKnow) {
  struct Case {
    const char* class_name;
    Kind kind;
    Tag known;
    Tag unknown;
  };
  const Case cases[] = {
      {MUIC_Group, Kind::Group, MUIA_Selected, MUIA_Numeric_Value},
      {MUIC_String, Kind::String, MUIA_String_Accept, MUIA_Text_Contents},
      {MUIC_Slider, Kind::Slider, MUIA_Numeric_Max, MUIA_String_Contents},
      {MUIC_Radio, Kind::Radio, MUIA_Radio_Active, MUIA_Cycle_Active},
      {MUIC_Cycle, Kind::Cycle, MUIA_Cycle_Entries, MUIA_Radio_Entries},
      {MUIC_Text, Kind::Text, MUIA_Text_SetMax, MUIA_String_Contents},
      {MUIC_Image, Kind::Image, MUIA_Image_Spec, MUIA_Numeric_Value},
      {MUIC_Rectangle, Kind::Rectangle, MUIA_FixWidth, MUIA_Text_Contents},
      {MUIC_Colorfield, Kind::Colorfield, MUIA_Colorfield_RGB, MUIA_Gauge_Current},
      {MUIC_Gauge, Kind::Gauge, MUIA_Gauge_InfoText, MUIA_Numeric_Value},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.class_name);
    Object* object = make(c.class_name, {});
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(mui::kind(object), c.kind);
    EXPECT_EQ(mui::class_name(object), c.class_name);
    // A value that is not zero goes in, so the check further down can tell that a failed read
    // writes 0 and does not simply leave the variable alone.
    IPTR value = 0x1234;
    EXPECT_EQ(GetAttr(c.known, object, &value, &intuition_), TRUE);
    EXPECT_TRUE(mui::get(object, c.known).has_value());
    value = 0x1234;
    EXPECT_EQ(GetAttr(c.unknown, object, &value, &intuition_), FALSE);
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(mui::get(object, c.unknown).has_value());
    // An unknown attribute is ignored and counts 0. It is not misuse: no error may be recorded, or
    // TearDown would fail this test.
    EXPECT_EQ(set(object, c.unknown, 1), 0u);
  }
  // Requests that cannot be met, such as an unknown class, a null class name or missing label
  // parameters, return null and likewise record no error.
  EXPECT_EQ(make("Bogus.mui", {}), nullptr);
  EXPECT_EQ(MUI_NewObjectA(nullptr, nullptr, &muimaster_), nullptr);
  const IPTR params[] = {ptr("x"), 0};
  EXPECT_EQ(MUI_MakeObjectA(2, params, &muimaster_), nullptr);
  EXPECT_EQ(MUI_MakeObjectA(MUIO_Label, nullptr, &muimaster_), nullptr);
}

TEST_F(toolkit_objects, SliderRangeAndValueDefaultsWhateverTheTagOrder) {
  struct Case {
    const char* name;
    std::vector<TagItem> tags;
    LONG min, max, value;
  };
  // Clamping has to wait until the whole tag list is read. With the value 150 listed before the
  // maximum 200, clamping tag by tag would cut it to the default maximum of 100.
  const Case cases[] = {
      {"nothing given", {}, 0, 100, 0},
      {"range only: value at the lower end", {{MUIA_Numeric_Min, 1}, {MUIA_Numeric_Max, 200}}, 1, 200, 1},
      {"value before the max that allows it", {{MUIA_Numeric_Value, 150}, {MUIA_Numeric_Max, 200}}, 0, 200, 150},
      {"value below the min", {{MUIA_Numeric_Value, 5}, {MUIA_Numeric_Min, 10}}, 10, 100, 10},
      {"value above the default max", {{MUIA_Numeric_Value, 300}}, 0, 100, 100},
      {"tint", {{MUIA_Numeric_Min, num(-100)}, {MUIA_Numeric_Max, 100}, {MUIA_Numeric_Value, 0}}, -100, 100, 0},
      {"negative range, no value", {{MUIA_Numeric_Min, num(-100)}, {MUIA_Numeric_Max, 100}}, -100, 100, -100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TagItem> tags = c.tags;
    tags.push_back({TAG_DONE, 0});
    Object* s = MUI_NewObjectA(MUIC_Slider, tags.data(), &muimaster_);
    EXPECT_EQ(get_long(s, MUIA_Numeric_Min), c.min);
    EXPECT_EQ(get_long(s, MUIA_Numeric_Max), c.max);
    EXPECT_EQ(get_long(s, MUIA_Numeric_Value), c.value);
  }
  // A range that moves pulls the value along, as a change.
  Object* s = slider(0, 100);
  set(s, MUIA_Numeric_Value, 80);
  // The notification is on the value although the next set names the maximum. Lowering that to 50
  // moves the value from 80 to 50, and this indirect change must fire as well.
  notify_host(s, MUIA_Numeric_Value);
  set(s, MUIA_Numeric_Max, 50);
  EXPECT_EQ(get_long(s, MUIA_Numeric_Value), 50);
  EXPECT_EQ(options_changed_, 1);
}

TEST_F(toolkit_objects, SetAttrsWalksTheTagListAndCountsWhatItTook) {
  Object* s = slider(0, 100);
  const TagItem more[] = {{MUIA_Numeric_Max, 50}, {TAG_DONE, 0}, {MUIA_Numeric_Value, 1}};
  const TagItem tags[] = {{MUIA_Numeric_Value, 5}, {TAG_IGNORE, 77},         {MUIA_String_Contents, ptr("x")},
                          {TAG_SKIP, 1},           {MUIA_Numeric_Value, 99}, {MUIA_Numeric_Min, 2},
                          {TAG_MORE, ptr(more)},   {MUIA_Numeric_Value, 60}};
  // The three taken are the value 5, the minimum 2 and the maximum 50. The text attribute is
  // unknown to a slider, TAG_SKIP jumps over the 99, and TAG_MORE moves to the second list for
  // good, so the 60 is never read. Neither is the 1 behind TAG_DONE.
  EXPECT_EQ(SetAttrsA(s, tags, &intuition_), 3u);
  EXPECT_EQ(get_long(s, MUIA_Numeric_Value), 5);
  EXPECT_EQ(get_long(s, MUIA_Numeric_Min), 2);
  EXPECT_EQ(get_long(s, MUIA_Numeric_Max), 50);
  EXPECT_EQ(SetAttrsA(s, nullptr, &intuition_), 0u);
}

TEST_F(toolkit_objects, EntriesAndColoursAreCopiedForTheHost) {
  const char* entries[] = {"Normal", "Equal", nullptr};
  Object* radio = make(MUIC_Radio, {{MUIA_Radio_Active, 5}, {MUIA_Radio_Entries, ptr(entries)}});
  entries[0] = "Changed";
  // Two views exist side by side. The attribute still returns the plug-in's own array, while
  // mui::entries() returns texts copied at creation, which the later change to "Changed" does not
  // reach.
  EXPECT_EQ(get(radio, MUIA_Radio_Entries), ptr(entries));
  EXPECT_EQ(mui::entries(radio), (std::vector<std::string>{"Normal", "Equal"}));
  // The active entry 5 came before the entries in the list. It is limited once the two entries are
  // known, which gives 1.
  EXPECT_EQ(get_long(radio, MUIA_Radio_Active), 1);

  ULONG red[] = {0xFFFF0000u, 0, 0};
  Object* field = make(MUIC_Colorfield, {{MUIA_Frame, MUIV_Frame_Gauge}, {MUIA_Colorfield_RGB, ptr(red)}});
  red[1] = 7;
  EXPECT_EQ(mui::rgb(field), (std::vector<ULONG>{0xFFFF0000u, 0, 0}));
  // Unlike the radio entries, the colour attribute returns the object's own copy, so the 7 written
  // to the caller's array does not appear in it.
  const auto* kept = reinterpret_cast<const ULONG*>(get(field, MUIA_Colorfield_RGB));
  EXPECT_EQ(kept[0], 0xFFFF0000u);
  EXPECT_EQ(kept[1], 0u);
  EXPECT_EQ(mui::rgb(radio), std::vector<ULONG>());
}

// ---------------------------------------------------------------------------
// Groups, disposal, misuse.

TEST_F(toolkit_objects, AFailedGroupDisposesOfTheChildrenItWasGiven) {
  struct Case {
    const char* name;
    bool fault;           // the group's own creation fails
    bool null_child;      // one child is null
    bool disposed_child;  // one child was disposed of before
    size_t errors;
  };
  const Case cases[] = {
      {"a null child", false, true, false, 0},
      {"an injected fault", true, false, false, 0},
      {"a disposed child", false, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = mui::live_objects(nullptr);
    Object* a = slider(0, 10);
    Object* inner_child = make(MUIC_Text, {});
    Object* b = group({inner_child});
    Object* d = label("d");
    Object* odd = nullptr;
    if (c.disposed_child) {
      odd = make(MUIC_Rectangle, {});
      // The pointer is kept after the disposal on purpose, to hand the group a child that is no
      // longer live.
      mui::dispose(odd);
    }
    if (c.fault) {
      platform::FaultPlan plan;
      // Creations are numbered from 0 starting at set_faults(). The plan is therefore set after
      // the children exist, so that the group itself is the creation that fails.
      plan.fail_object = 0;
      platform::set_faults(plan);
    }
    // The odd child stands before d, so d shows that the children listed after it are disposed of
    // too, and not only those already taken in.
    Object* top = group({a, b, odd, d});
    platform::clear_faults();
    EXPECT_EQ(top, nullptr);
    // inner_child was never passed to the failed group. It goes because its parent b goes, so the
    // clean-up has to reach down the tree.
    for (Object* child : {a, b, inner_child, d}) EXPECT_FALSE(mui::is_live(child));
    EXPECT_EQ(mui::live_objects(nullptr), before);
    EXPECT_EQ(take_errors().size(), c.errors);
  }
}

TEST_F(toolkit_objects, DisposingOfATreeDisposesOfItsChildren) {
  const size_t before = mui::live_objects(nullptr);
  Object* a = slider(0, 10);
  Object* b = make(MUIC_String, {});
  Object* row = group({a, b});
  Object* c = label("c");
  Object* top = group({row, c});
  EXPECT_EQ(mui::children(top), (std::vector<Object*>{row, c}));
  EXPECT_EQ(mui::children(row), (std::vector<Object*>{a, b}));
  EXPECT_EQ(mui::parent(a), row);
  EXPECT_EQ(mui::parent(top), nullptr);

  MUI_DisposeObject(b, &muimaster_);
  // Disposing of a child on its own takes it out of its parent's list. Otherwise disposing of the
  // tree would reach b a second time and record an error.
  EXPECT_EQ(mui::children(row), (std::vector<Object*>{a}));
  MUI_DisposeObject(top, &muimaster_);
  for (Object* object : {a, row, c, top}) EXPECT_FALSE(mui::is_live(object));
  EXPECT_EQ(mui::live_objects(nullptr), before);
  // Null is accepted silently and does not count as misuse, unlike the dead pointers in the next
  // test.
  MUI_DisposeObject(nullptr, &muimaster_);
}

TEST_F(toolkit_objects, AnyCallOnADisposedObjectIsRecordedAndDoesNothing) {
  Object* disposed = slider(0, 10);
  MUI_DisposeObject(disposed, &muimaster_);
  // The address is valid memory that no creation ever returned. It has to be recognised by the
  // address, since there is no object behind it to inspect.
  int never_an_object = 0;
  auto* bogus = reinterpret_cast<Object*>(&never_an_object);

  const std::pair<const char*, std::function<void(Object*)>> calls[] = {
      {"SetAttrsA", [&](Object* o) { EXPECT_EQ(set(o, MUIA_Numeric_Value, 5), 0u); }},
      {"GetAttr",
       [&](Object* o) {
         IPTR value = 0x1234;
         EXPECT_EQ(GetAttr(MUIA_Numeric_Value, o, &value, &intuition_), FALSE);
         EXPECT_EQ(value, 0u);
       }},
      {"DoMethodA",
       [&](Object* o) {
         EXPECT_EQ(method(o, {MUIM_Set, MUIA_Numeric_Value, 5}), 0u);
       }},
      {"MUIM_Notify", [&](Object* o) { notify_host(o, MUIA_Numeric_Value); }},
      {"MUI_DisposeObject", [&](Object* o) { MUI_DisposeObject(o, &muimaster_); }},
      {"user_set", [&](Object* o) { mui::user_set(o, MUIA_Numeric_Value, 5); }},
      {"user_type", [&](Object* o) { EXPECT_FALSE(mui::user_type(o, '1')); }},
      {"text", [&](Object* o) { EXPECT_EQ(mui::text(o), ""); }},
      {"children", [&](Object* o) { EXPECT_TRUE(mui::children(o).empty()); }},
      {"group child",
       [&](Object* o) {
         // A live sibling goes in together with the dead object. The group fails, and the survivor
         // must be disposed of without adding a second error.
         Object* survivor = make(MUIC_Text, {});
         EXPECT_EQ(group({survivor, o}), nullptr);
         EXPECT_FALSE(mui::is_live(survivor));
       }},
  };
  for (Object* object : {disposed, bogus}) {
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(std::string(name) + (object == bogus ? " on a pointer that never was an object" : ""));
      call(object);
      // Exactly one error is expected for each call, so neither a silent refusal nor a double
      // report passes. Taking the errors here also empties the record for the next call.
      EXPECT_EQ(take_errors().size(), 1u);
    }
  }
  // Handles are never given out again, so the disposed one stays caught.
  for (int i = 0; i < 64; ++i) EXPECT_NE(slider(0, 10), disposed);
  EXPECT_FALSE(mui::is_live(disposed));
}

TEST_F(toolkit_objects, FaultInjectionFailsTheNthCreation) {
  for (long n = 0; n < 4; ++n) {
    SCOPED_TRACE("fail object " + std::to_string(n));
    platform::FaultPlan plan;
    plan.fail_object = n;
    platform::set_faults(plan);
    // Elements of a braced list are evaluated from left to right, so creation number i is also
    // element i. The label goes through MUI_MakeObjectA and is counted like the others.
    const Object* made[] = {slider(0, 10), label("x"), make(MUIC_Text, {}), make(MUIC_Colorfield, {})};
    for (long i = 0; i < 4; ++i) EXPECT_EQ(made[i] == nullptr, i == n) << "creation " << i;
    // The failed attempt is counted among the four. Getting 4 again in each round also shows that
    // set_faults() starts the counters anew.
    EXPECT_EQ(platform::fault_counters().objects, 4);
    EXPECT_EQ(platform::fault_counters().failed, 1);
  }
}

TEST_F(toolkit_objects, ObjectsBelongToTheirCreatorUntilItIsForgotten) {
  Library plugin{};
  char name[] = "fake.plugin";
  plugin.lib_Node.ln_Name = name;
  Object* host_object = make(MUIC_Text, {});
  Object* panel = nullptr;
  Object* gadget = nullptr;
  {
    // Objects created while the scope is alive belong to the plug-in. The scope ends at the
    // closing brace, and host_object was made before it, so it has no owner.
    platform::OwnerScope scope(&plugin);
    gadget = slider(0, 10);
    panel = group({gadget, make(MUIC_Rectangle, {})});
  }
  EXPECT_EQ(mui::owner(gadget), &plugin);
  EXPECT_EQ(mui::owner(host_object), nullptr);
  // The three are the slider, the rectangle created inside the call and the group that holds them.
  // Children count separately from their parent.
  EXPECT_EQ(mui::live_objects(&plugin), 3u);
  EXPECT_EQ(platform::internal::toolkit_live_objects(&plugin), 3u);

  // This disposes of what the plug-in still owns. The gadget is both owned and a child of the
  // panel, so it can be reached in two ways but must be disposed of only once, without an error.
  platform::internal::toolkit_forget_owner(&plugin);
  EXPECT_EQ(mui::live_objects(&plugin), 0u);
  EXPECT_FALSE(mui::is_live(panel));
  EXPECT_FALSE(mui::is_live(gadget));
  EXPECT_TRUE(mui::is_live(host_object));
}

}  // namespace
