// The toolkit: the object system behind intuition.library's attribute and
// method calls and muimaster.library's object creation, and the same objects
// seen from the host (platform::mui).
//
// An object is known by a handle that is never given out twice, not even after
// a reset, so a call on a disposed object is always caught, however many
// objects were made since. Attributes are tag -> word, the word being what
// GetAttr gives; texts and colours are copied into the object and the word
// points at the copy. Notifications fire when a set changes the stored value
// (every set for an event attribute), in the order they were added.
#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal.h"

namespace platform {
namespace {

using mui::Kind;

// A longer tag list is taken for one that lost its end (or a TAG_MORE loop).
constexpr size_t kMaxTagItems = 4096;
// A longer entries array is taken for one that lost its null end.
constexpr size_t kMaxEntries = 1024;
// Words a notification may carry after its count.
constexpr IPTR kMaxMessageWords = 64;
// Notifications firing notifications deeper than this are a loop.
constexpr int kMaxNotifyDepth = 32;

// Serials start at 1, so the first handle is 0x0C000010 and the next 0x0C000020. A handle is only
// a key into Toolkit::objects; it is not the address of anything and must not be dereferenced.
constexpr IPTR kHandleBase = 0x0C000000u;
constexpr IPTR kHandleStride = 16;

// How an attribute's value is kept.
enum class Type {
  // A word of 0xFFFFFFFF is kept and read back as -1.
  Number,        // 32-bit signed; the low 32 bits of the word, sign-extended
  Bool,          // 0 or 1
  Text,          // copied; null keeps an empty text
  OptionalText,  // copied; null removes it
  Entries,       // a null-terminated array of texts: the pointer kept, the texts copied
  Rgb,           // a pointer to three ULONGs, copied
  Event,         // kept as given; every set fires
};

// Decides how store keeps a word and how the trace prints it. A tag not listed is a Number and
// loses all but its low 32 bits, so a new attribute that carries a pointer needs a case here.
Type type_of(Tag tag) {
  switch (tag) {
    case MUIA_Group_Horiz:
    case MUIA_Group_SameHeight:
    case MUIA_Selected:
    case MUIA_ShowSelState:
    case MUIA_Slider_Horiz:
    case MUIA_Text_SetMax:
      return Type::Bool;
    case MUIA_Text_Contents:
    case MUIA_String_Contents:
      return Type::Text;
    case MUIA_FrameTitle:
    case MUIA_String_Accept:
    case MUIA_Gauge_InfoText:
      return Type::OptionalText;
    case MUIA_Radio_Entries:
    case MUIA_Cycle_Entries:
      return Type::Entries;
    case MUIA_Colorfield_RGB:
      return Type::Rgb;
    case MUIA_String_Acknowledge:
      return Type::Event;
    default:
      return Type::Number;
  }
}

// What every visible object knows; each class adds its own.
constexpr Tag kAreaTags[] = {MUIA_Frame,    MUIA_FrameTitle,   MUIA_Background, MUIA_FixWidth,
                             MUIA_Selected, MUIA_ShowSelState, MUIA_InputMode};
// create seeds an object's words from these tables and store refuses a tag that has no word there,
// so a tag left out of its class's table can be neither set nor read.
constexpr Tag kGroupTags[] = {MUIA_Group_Horiz, MUIA_Group_Columns, MUIA_Group_SameHeight};
constexpr Tag kStringTags[] = {MUIA_String_Contents, MUIA_String_Accept, MUIA_String_Acknowledge};
constexpr Tag kSliderTags[] = {MUIA_Numeric_Value, MUIA_Numeric_Min, MUIA_Numeric_Max, MUIA_Slider_Horiz};
constexpr Tag kRadioTags[] = {MUIA_Radio_Entries, MUIA_Radio_Active};
constexpr Tag kCycleTags[] = {MUIA_Cycle_Entries, MUIA_Cycle_Active};
constexpr Tag kTextTags[] = {MUIA_Text_Contents, MUIA_Text_SetMax};
constexpr Tag kImageTags[] = {MUIA_Image_Spec};
constexpr Tag kColorfieldTags[] = {MUIA_Colorfield_RGB};
constexpr Tag kGaugeTags[] = {MUIA_Gauge_Current, MUIA_Gauge_InfoText};

// The name is not unique: Text and Label share MUIC_Text, so code that must tell them apart looks
// at kind. With area set, the object also gets kAreaTags.
struct ClassInfo {
  const char* name;
  Kind kind;
  bool area;
  std::span<const Tag> tags;
};

// A label is a text made by MUI_MakeObjectA; it is not created by name.
constexpr ClassInfo kClasses[] = {
    {MUIC_Group, Kind::Group, true, kGroupTags},    {MUIC_String, Kind::String, true, kStringTags},
    {MUIC_Slider, Kind::Slider, true, kSliderTags}, {MUIC_Radio, Kind::Radio, true, kRadioTags},
    {MUIC_Cycle, Kind::Cycle, true, kCycleTags},    {MUIC_Text, Kind::Text, true, kTextTags},
    {MUIC_Text, Kind::Label, true, kTextTags},      {MUIC_Image, Kind::Image, true, kImageTags},
    {MUIC_Rectangle, Kind::Rectangle, true, {}},    {MUIC_Colorfield, Kind::Colorfield, true, kColorfieldTags},
    {MUIC_Gauge, Kind::Gauge, true, kGaugeTags},    {MUIC_NotifyTarget, Kind::NotifyTarget, false, {}},
};

// Compares the characters of the name, not its address. A null or unknown name gives null and
// records nothing.
const ClassInfo* class_named(CONST_STRPTR name) {
  if (name == nullptr) return nullptr;
  for (const ClassInfo& info : kClasses) {
    if (info.kind != Kind::Label && std::string_view(info.name) == name) return &info;
  }
  return nullptr;
}

// The lookup for kinds the host or MUI_MakeObjectA creates directly, Label included. A kind
// missing from the table falls back to the first entry, the group.
const ClassInfo& class_of(Kind kind) {
  for (const ClassInfo& info : kClasses) {
    if (info.kind == kind) return info;
  }
  return kClasses[0];
}

// Shared between the node's list and the snapshots in fire, so it can outlive the node. The
// destination is a plain handle that owns nothing and is looked up again at each firing.
struct Notification {
  Tag attribute;
  IPTR trigger;
  Object* destination;
  std::vector<IPTR> message;
  bool removed = false;  // killed, or its object disposed of, while a snapshot holds it
};

// One object, owned by the map in Toolkit through a unique_ptr. The words of text and colour
// attributes point into texts and rgb of the same node, so a Node must stay where it was allocated
// and not be copied or moved. A Node pointer is good only until destroy; code that may run
// observers, handlers or notifications has to look the handle up again.
struct Node {
  Object* handle = nullptr;
  const ClassInfo* info = nullptr;
  const Library* owner = nullptr;
  Object* parent = nullptr;
  std::vector<Object*> children;
  std::map<Tag, IPTR> words;  // every attribute the object knows, as GetAttr gives it
  std::map<Tag, std::string> texts;
  // There is one list per object, which is enough because no class has both Radio_Entries and
  // Cycle_Entries.
  std::vector<std::string> entries;
  std::array<ULONG, 3> rgb{};
  std::vector<std::shared_ptr<Notification>> notifications;
  std::vector<mui::SetObserver> observers;
  // Gets the methods that dispatch does not carry out itself.
  mui::MethodHandler handler;
  std::vector<std::pair<Tag, IPTR>> given;  // the tags of its creation, every one, in order
};

// The state shared by the whole toolkit. notify_depth counts the calls of fire that are on the
// stack now.
struct Toolkit {
  std::unordered_map<Object*, std::unique_ptr<Node>> objects;
  IPTR next_serial = 1;  // never reset: a handle is never given out twice
  int notify_depth = 0;
};

Toolkit& toolkit() {
  static Toolkit instance;
  return instance;
}

// Only compares keys, so any value may be passed, null and handles of disposed objects included.
// The const_cast is there for the key type alone.
Node* find(const Object* object) {
  auto& objects = toolkit().objects;
  auto it = objects.find(const_cast<Object*>(object));
  return it == objects.end() ? nullptr : it->second.get();
}

std::string hex(IPTR value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
  return buffer;
}

std::string caller() { return internal::owner_name(current_owner()); }

void misuse(const std::string& call, const std::string& what) {
  internal::record_error(call + ": " + what + " (by " + caller() + ")");
}

// The node of a live object, or null with the misuse recorded.
Node* live(const char* call, const Object* object) {
  Node* node = find(object);
  if (node == nullptr) {
    misuse(call, hex(reinterpret_cast<IPTR>(object)) + " is not a live object (disposed of, or never one)");
  }
  return node;
}

// Goes through the 32-bit signed type before widening: 0xFFFFFFFF becomes -1 and then a word with
// all its bits set, so equal numbers always give equal words.
IPTR as_number(IPTR word) { return static_cast<IPTR>(static_cast<SIPTR>(static_cast<LONG>(static_cast<ULONG>(word)))); }
LONG as_long(IPTR word) { return static_cast<LONG>(static_cast<ULONG>(word)); }

bool is_numeric(Type type) { return type == Type::Number || type == Type::Bool; }

// Whether a trigger matches a value of the attribute: numbers by their 32 bits.
bool same_value(Tag attribute, IPTR a, IPTR b) {
  // A trigger given as 0xFFFFFFFF therefore matches a stored -1 even where a word is wider than 32
  // bits. The other types compare the whole word, which for a text is its address and not its
  // characters.
  return is_numeric(type_of(attribute)) ? static_cast<ULONG>(a) == static_cast<ULONG>(b) : a == b;
}

// The attribute whose value is kept inside a range or an entry list.
std::optional<Tag> limited_attribute(Kind kind) {
  switch (kind) {
    case Kind::Slider:
      return MUIA_Numeric_Value;
    case Kind::Radio:
      return MUIA_Radio_Active;
    case Kind::Cycle:
      return MUIA_Cycle_Active;
    default:
      return std::nullopt;
  }
}

// A change of one of these can leave the limited value outside what is allowed, so set_attribute
// checks that value again afterwards.
bool bounds_attribute(Tag tag) {
  return tag == MUIA_Numeric_Min || tag == MUIA_Numeric_Max || tag == MUIA_Radio_Entries || tag == MUIA_Cycle_Entries;
}

// The value the object's range or entries allow for v: the lower end wins when
// the range is empty.
LONG limit(const Node& node, LONG v) {
  // Meant for kinds that have a limited attribute. With three entries the range is 0 to 2, so 7
  // becomes 2. With no entries high is -1, and 0 goes to -1 and then back to 0.
  LONG low = 0;
  LONG high = 0;
  if (node.info->kind == Kind::Slider) {
    low = as_long(node.words.at(MUIA_Numeric_Min));
    high = as_long(node.words.at(MUIA_Numeric_Max));
  } else {
    high = static_cast<LONG>(node.entries.size()) - 1;
  }
  // The upper end is applied first so that the lower end has the last word: with min 10 and max 5,
  // a value of 7 becomes 5 and then 10.
  if (v > high) v = high;
  if (v < low) v = low;
  return v;
}

// Hands each ordinary tag to take, which returns false to stop the walk. Control tags are followed
// here and not passed on. A null list is an empty one. When the walk is given up for its length,
// the tags already handed over keep their effect.
template <class F>
void for_each_tag(const char* call, const TagItem* tags, F&& take) {
  size_t walked = 0;
  for (const TagItem* item = tags; item != nullptr;) {
    // Control tags count too, so a TAG_MORE that leads back to its own list ends after
    // kMaxTagItems steps.
    if (++walked > kMaxTagItems) {
      misuse(call, "a tag list without TAG_DONE");
      return;
    }
    switch (item->ti_Tag) {
      case TAG_DONE:
        return;
      case TAG_IGNORE:
        ++item;
        break;
      case TAG_MORE:
        // The list continues at the new address and does not come back. A null address ends the
        // walk through the loop condition.
        item = reinterpret_cast<const TagItem*>(item->ti_Data);
        break;
      case TAG_SKIP:
        // Steps over the skip item itself and then ti_Data more: a TAG_SKIP of 2 moves on by three
        // items.
        item += 1 + item->ti_Data;
        break;
      default:
        if (!take(item->ti_Tag, item->ti_Data)) return;
        ++item;
        break;
    }
  }
}

// A null array gives an empty list, so setting entries to null clears them.
std::vector<std::string> copy_entries(IPTR word) {
  std::vector<std::string> out;
  const auto* const* list = reinterpret_cast<const char* const*>(word);
  for (size_t i = 0; list != nullptr && list[i] != nullptr; ++i) {
    // Reached only when entry number 1024, counted from 0, is not null. An array of exactly 1024
    // texts and its null end passes; a longer one keeps its first 1024 texts.
    if (i == kMaxEntries) {
      misuse("entries", "an entries array without its null end");
      break;
    }
    out.emplace_back(list[i]);
  }
  return out;
}

// Stores one attribute. Returns whether the object knows it and, in changed,
// whether the stored value is new (always for an event). A value kept inside a
// range is limited only when asked: tags at creation come in any order.
bool store(Node& node, Tag tag, IPTR raw, bool limited, bool* changed) {
  // The words map is also the list of what the object knows. Nothing is added to it here, so an
  // unknown tag leaves the node as it was.
  auto word = node.words.find(tag);
  if (word == node.words.end()) return false;
  const IPTR old = word->second;
  switch (type_of(tag)) {
    case Type::Number: {
      LONG v = as_long(raw);
      // Limiting comes before the comparison: setting 150 on a slider that already stands at its
      // maximum of 100 is no change and fires nothing.
      if (limited && limited_attribute(node.info->kind) == tag) v = limit(node, v);
      word->second = as_number(static_cast<IPTR>(static_cast<ULONG>(v)));
      *changed = word->second != old;
      break;
    }
    case Type::Bool:
      word->second = raw != 0 ? TRUE : FALSE;
      *changed = word->second != old;
      break;
    case Type::Text:
    case Type::OptionalText: {
      auto text = node.texts.find(tag);
      // Removing a text that was not there is no change. A null for a plain Text does not come
      // this way and is stored as an empty text.
      if (raw == 0 && type_of(tag) == Type::OptionalText) {
        *changed = text != node.texts.end();
        if (*changed) node.texts.erase(text);
        word->second = 0;
        break;
      }
      // The new text is copied before the kept one is touched, because raw may point at the very
      // text that is about to be replaced, for instance a word read earlier with GetAttr.
      std::string value = raw != 0 ? reinterpret_cast<const char*>(raw) : "";
      *changed = text == node.texts.end() || text->second != value;
      // Creates the entry when there was none. An unchanged text is not assigned again, so
      // pointers handed out for it stay good.
      std::string& kept = node.texts[tag];
      if (*changed) kept = std::move(value);
      // Assigning may move the characters to another buffer, so the word is taken anew. A pointer
      // read before a change must not be used after it.
      word->second = reinterpret_cast<IPTR>(kept.c_str());
      break;
    }
    case Type::Entries: {
      std::vector<std::string> list = copy_entries(raw);
      *changed = raw != old || list != node.entries;
      node.entries = std::move(list);
      word->second = raw;
      break;
    }
    case Type::Rgb: {
      *changed = false;
      // A null colour is ignored: the old one stays and nothing fires.
      if (raw == 0) break;
      const auto* source = reinterpret_cast<const ULONG*>(raw);
      const std::array<ULONG, 3> value{source[0], source[1], source[2]};
      *changed = value != node.rgb;
      // The word needs no update, as create pointed it at node.rgb and the array is overwritten in
      // place.
      node.rgb = value;
      break;
    }
    case Type::Event:
      word->second = raw;
      *changed = true;
      break;
  }
  return true;
}

// Declared early because fire and dispatch call each other: a notification sends a method, and
// that method may set an attribute that fires again.
IPTR dispatch(Object* object, const IPTR* message, size_t length);

// Fires the object's notifications on the attribute for its new value, over a
// snapshot: a notification may add or kill notifications, or dispose of
// objects, while they fire.
void fire(Object* object, Tag attribute, IPTR value) {
  Toolkit& tk = toolkit();
  Node* node = find(object);
  if (node == nullptr) return;
  // Two objects that set each other to ever new values would otherwise recurse until the stack
  // runs out. The value that led here is already stored; only its notifications are dropped.
  if (tk.notify_depth >= kMaxNotifyDepth) {
    misuse("notify", "notifications nested deeper than " + std::to_string(kMaxNotifyDepth) + " on attribute " +
                         hex(attribute) + " of a " + node->info->name + " object (a loop?)");
    return;
  }
  // The node is read only while this list is built. After the first dispatch it may be gone, so
  // the loop below works from the snapshot and the handle.
  std::vector<std::shared_ptr<Notification>> due;
  for (const auto& note : node->notifications) {
    if (note->attribute == attribute &&
        (note->trigger == MUIV_EveryTime || same_value(attribute, note->trigger, value))) {
      due.push_back(note);
    }
  }
  // Lowers the count again on every way out of fire, an exception included.
  struct Depth {
    int& depth;
    explicit Depth(int& d) : depth(d) { ++depth; }
    ~Depth() { --depth; }
  } depth(tk.notify_depth);
  for (const auto& note : due) {
    // An earlier notification in this loop may have killed this one or disposed of the object it
    // belongs to.
    if (note->removed) continue;
    // A copy, so that putting in the value leaves the stored message as it was for the next
    // firing. With a new value of 42, the words MUIM_Set, tag, MUIV_TriggerValue are sent as
    // MUIM_Set, tag, 42.
    std::vector<IPTR> words = note->message;
    // A notification that sets up a notification carries its words as they
    // will be sent later, trigger included: MUIV_TriggerValue is also
    // MUIV_EveryTime.
    if (words[0] != MUIM_Notify) {
      for (IPTR& word : words) {
        if (word == MUIV_TriggerValue) word = value;
      }
    }
    // Checked here and not left to dispatch, so that the error names the attribute whose
    // notification went astray. The remaining notifications still fire.
    if (find(note->destination) == nullptr) {
      misuse("notify", "a notification on attribute " + hex(attribute) + " goes to " +
                           hex(reinterpret_cast<IPTR>(note->destination)) + ", which is not a live object");
      continue;
    }
    dispatch(note->destination, words.data(), words.size());
  }
}

// One set of an attribute: the observers hear it, the value is stored, and a
// change fires the notifications (unless told not to). A range or entry list
// that moved pulls the value it limits along, as a set of its own.
bool set_attribute(Object* object, Tag tag, IPTR raw, bool notify) {
  // The one way to set an attribute after creation, used by MUIM_Set, SetAttrsA and the user_
  // functions alike. Returns whether the object knows the attribute, not whether its value
  // changed.
  Node* node = find(object);
  if (node == nullptr) return false;
  if (!node->observers.empty()) {
    // Copied because an observer may add another observer or dispose of the object, either of
    // which would upset a loop over the node's own list.
    const std::vector<mui::SetObserver> observers = node->observers;
    // Observers get the word as it was given, before any limiting, and hear of sets that change
    // nothing or name an attribute the object does not know.
    for (const auto& observer : observers) observer(object, tag, raw);
    node = find(object);
    if (node == nullptr) return false;
  }
  bool changed = false;
  if (!store(*node, tag, raw, true, &changed)) return false;
  // Passes on the stored word and not raw, so notifications see a limited number or the object's
  // own copy of a text.
  if (changed && notify) fire(object, tag, node->words.at(tag));
  // The notifications may have disposed of the object, so the earlier pointer cannot be used any
  // more.
  node = find(object);
  if (node != nullptr && changed && bounds_attribute(tag)) {
    if (auto limited = limited_attribute(node->info->kind)) {
      const LONG current = as_long(node->words.at(*limited));
      const LONG allowed = limit(*node, current);
      // With a slider at 80, setting the maximum to 50 first fires for the maximum and then sets
      // the value to 50, with its own observers and notifications. The recursion goes one step
      // deep, as no limited attribute is itself a bound.
      if (allowed != current) set_attribute(object, *limited, as_number(static_cast<ULONG>(allowed)), notify);
    }
  }
  return true;
}

// Makes a node with default values, owned by the library that is current now. Handles are numbered
// by next_serial, which goes up with each object.
Node* create(const ClassInfo& info) {
  Toolkit& tk = toolkit();
  auto node = std::make_unique<Node>();
  node->handle = reinterpret_cast<Object*>(kHandleBase + tk.next_serial++ * kHandleStride);
  node->info = &info;
  node->owner = current_owner();
  auto know = [&](std::span<const Tag> tags) {
    // The zero is the default value and its presence marks the attribute as known.
    for (Tag tag : tags) node->words[tag] = 0;
  };
  if (info.area) know(kAreaTags);
  know(info.tags);
  for (Tag tag : info.tags) {
    // A plain text reads as a pointer to an empty string from the start, while an optional one
    // stays null until it is set.
    if (type_of(tag) == Type::Text) node->words[tag] = reinterpret_cast<IPTR>(node->texts[tag].c_str());
    if (type_of(tag) == Type::Rgb) node->words[tag] = reinterpret_cast<IPTR>(node->rgb.data());
  }
  // A slider runs from 0 to 100 until its tags say otherwise.
  if (info.kind == Kind::Slider) node->words[MUIA_Numeric_Max] = 100;
  // Taken before the unique_ptr is moved into the map. The node itself stays at its address, so
  // the pointers stored in its words remain good.
  Node* raw = node.get();
  tk.objects.emplace(raw->handle, std::move(node));
  return raw;
}

// The attributes given at creation, then the defaults that depend on them.
void apply_initial(Node& node, const TagItem* tags) {
  // Tells a slider whose value was given as 0 from one whose value was not given.
  bool value_given = false;
  for_each_tag("MUI_NewObjectA", tags, [&](Tag tag, IPTR data) {
    // Records the words as passed, tags the object does not know and the group children included.
    // Texts and arrays are not copied here, so pointers among them are still the caller's.
    node.given.emplace_back(tag, data);
    bool changed = false;
    // With Value 150 ahead of Max 200, limiting at once would cut the value to the default maximum
    // of 100. Whether the value changed is ignored, so creation fires nothing. Children are left
    // to new_object.
    if (tag != MUIA_Group_Child) store(node, tag, data, false, &changed);
    value_given = value_given || tag == MUIA_Numeric_Value;
    return true;
  });
  auto limited = limited_attribute(node.info->kind);
  if (!limited) return;
  IPTR& word = node.words.at(*limited);
  // A slider made with Min 10 and Max 50 and no value starts at 10.
  if (node.info->kind == Kind::Slider && !value_given) word = node.words.at(MUIA_Numeric_Min);
  // By now the whole range or entry list is known, so the value can be limited once, whatever the
  // order of the tags.
  word = as_number(static_cast<ULONG>(limit(node, as_long(word))));
}

// Removes the node and everything below it, children first. It does not take the node out of its
// parent's list; that is why an object with a parent goes through dispose_object.
void destroy(Node* node) {
  const std::vector<Object*> children = node->children;
  for (Object* child : children) {
    if (Node* c = find(child)) destroy(c);
  }
  // A snapshot in fire may still hold these notifications, and the mark stops it from sending
  // them.
  for (const auto& note : node->notifications) note->removed = true;
  toolkit().objects.erase(node->handle);
}

void dispose_object(Node* node) {
  // Without this the parent would go on listing a dead child. An object without a parent has a
  // null handle here, which find does not know.
  if (Node* parent = find(node->parent)) std::erase(parent->children, node->handle);
  destroy(node);
}

// Whether a new group may take these children. A null child is an ordinary
// failure (a child whose creation failed); anything else is misuse.
bool children_fit(const std::vector<Object*>& children) {
  // Goes through all the children even after one has failed, so that each misuse is recorded and
  // not just the first.
  bool fit = true;
  for (size_t i = 0; i < children.size(); ++i) {
    Object* child = children[i];
    if (child == nullptr) {
      fit = false;
      continue;
    }
    Node* node = find(child);
    if (node == nullptr) {
      misuse("MUI_NewObjectA", "group child " + hex(reinterpret_cast<IPTR>(child)) + " is not a live object");
      fit = false;
    } else if (node->parent != nullptr) {
      misuse("MUI_NewObjectA", "group child " + hex(reinterpret_cast<IPTR>(child)) + " already has a parent");
      fit = false;
    } else if (std::find(children.begin(), children.begin() + static_cast<ptrdiff_t>(i), child) !=
               children.begin() + static_cast<ptrdiff_t>(i)) {
      misuse("MUI_NewObjectA", "group child " + hex(reinterpret_cast<IPTR>(child)) + " given twice");
      fit = false;
    }
  }
  return fit;
}

// A group that fails disposes of the children it was given (those that are
// its to dispose of: live and without a parent).
void dispose_orphans(const std::vector<Object*>& children) {
  // A child given twice is destroyed once, as its handle is no longer found the second time. A
  // child that has a parent stays with it.
  for (Object* child : children) {
    Node* node = find(child);
    if (node != nullptr && node->parent == nullptr) destroy(node);
  }
}

Object* new_object(CONST_STRPTR class_name, const TagItem* tags) {
  // Asked before the class name is looked at, so a call with an unknown name asks as well.
  const bool fault = internal::inject_object_fault();
  const ClassInfo* info = class_named(class_name);
  if (info == nullptr) return nullptr;
  // The children are gathered in a pass of their own, so that they can be checked before a node
  // exists and a failure leaves no half-made group behind.
  std::vector<Object*> children;
  if (info->kind == Kind::Group) {
    for_each_tag("MUI_NewObjectA", tags, [&](Tag tag, IPTR data) {
      if (tag == MUIA_Group_Child) children.push_back(reinterpret_cast<Object*>(data));
      return true;
    });
  }
  // An injected fault takes the same path as an unfit child and so costs the group's children too.
  if (fault || !children_fit(children)) {
    dispose_orphans(children);
    return nullptr;
  }
  Node* node = create(*info);
  apply_initial(*node, tags);
  // find cannot give null here, since children_fit has just seen every child alive and nothing in
  // between disposes of objects.
  for (Object* child : children) find(child)->parent = node->handle;
  node->children = std::move(children);
  return node->handle;
}

// Makes labels only. params holds two words, the text and the flags; any other type or null params
// gives null without a recorded error.
Object* make_object(LONG type, const IPTR* params) {
  if (internal::inject_object_fault()) return nullptr;
  if (type != MUIO_Label || params == nullptr) return nullptr;
  Node* node = create(class_of(Kind::Label));
  bool changed = false;
  store(*node, MUIA_Text_Contents, params[0], false, &changed);
  // There is no tag list to record, so one is written by hand. The flags are kept only here:
  // creation_tags shows them, while GetAttr does not know them.
  node->given = {{MUIA_Text_Contents, params[0]}, {mui::kLabelFlags, params[1]}};
  return node->handle;
}

// The words are method, attribute, trigger, destination, count and then the message to send. One
// that sends a MUIM_Set has a count of 3 and is 8 words long. The caller must have made sure of
// the first five.
IPTR add_notification(Node& node, const IPTR* message, size_t length) {
  const IPTR count = message[4];
  // Refusing zero lets fire read the first word of a message without a check, and the upper limit
  // stops a wrong count from copying far past the message.
  if (count == 0 || count > kMaxMessageWords) {
    misuse("MUIM_Notify", "a message of " + std::to_string(count) + " words");
    return FALSE;
  }
  // Only a nested message has a real length to compare. One from a plug-in comes with SIZE_MAX and
  // passes, so its count is taken at its word.
  if (length < 5 + count) {
    misuse("MUIM_Notify", "the message is shorter than its count");
    return FALSE;
  }
  // Only null is refused now. Whether the destination is alive is checked when the notification
  // fires, since it may be disposed of in the meantime.
  auto* destination = reinterpret_cast<Object*>(message[3]);
  if (destination == nullptr) {
    misuse("MUIM_Notify", "no destination");
    return FALSE;
  }
  auto note = std::make_shared<Notification>();
  note->attribute = static_cast<Tag>(message[1]);
  note->trigger = message[2];
  note->destination = destination;
  note->message.assign(message + 5, message + 5 + count);
  node.notifications.push_back(std::move(note));
  return TRUE;
}

// Kills the notifications on the attribute, only those to the destination when
// one is given.
void kill_notifications(Node& node, Tag attribute, const Object* destination) {
  std::erase_if(node.notifications, [&](const std::shared_ptr<Notification>& note) {
    const bool match = note->attribute == attribute && (destination == nullptr || note->destination == destination);
    // Erasing only takes the notification off the node's list; a running fire still holds it and
    // goes by this mark.
    if (match) note->removed = true;
    return match;
  });
}

// A method call. The length of a message from a plug-in is not known
// (SIZE_MAX); a notification's is.
IPTR dispatch(Object* object, const IPTR* message, size_t length) {
  // All method calls end here, from plug-ins and from notifications, so both get the same checks.
  Node* node = live("DoMethodA", object);
  if (node == nullptr) return 0;
  if (message == nullptr || length == 0) {
    misuse("DoMethodA", "no message");
    return 0;
  }
  const IPTR method = message[0];
  // Checks that the message is long enough before its words are read, which matters for nested
  // messages shorter than their method needs.
  auto words = [&](size_t needed) {
    if (length >= needed) return true;
    misuse("DoMethodA", "method " + hex(method) + " needs " + std::to_string(needed) + " words, the message has " +
                            std::to_string(length));
    return false;
  };
  switch (method) {
    case MUIM_Set:
    case MUIM_NoNotifySet:
      if (!words(3)) return 0;
      return set_attribute(object, static_cast<Tag>(message[1]), message[2], method == MUIM_Set) ? TRUE : FALSE;
    case MUIM_Notify:
      return words(5) ? add_notification(*node, message, length) : FALSE;
    case MUIM_KillNotify:
      if (!words(2)) return 0;
      kill_notifications(*node, static_cast<Tag>(message[1]), nullptr);
      return TRUE;
    case MUIM_KillNotifyObj:
      if (!words(3)) return 0;
      if (message[2] == 0) {
        misuse("MUIM_KillNotifyObj", "no destination");
        return FALSE;
      }
      kill_notifications(*node, static_cast<Tag>(message[1]), reinterpret_cast<const Object*>(message[2]));
      return TRUE;
    default:
      // An object without a handler answers 0 to an unknown method and records no error.
      if (!node->handler) return 0;
      // Called through a copy, because the handler may dispose of its own object and would
      // otherwise be destroyed while it runs.
      const mui::MethodHandler handler = node->handler;
      return handler(object, message);
  }
}

// The vectors.

using internal::trace_object;

ULONG set_attrs(Object* object, const TagItem* tags);

ULONG vec_SetAttrsA(Object* object, const TagItem* tags, IntuitionBase*) {
  if (internal::tracing()) {
    internal::trace_call(
        "SetAttrsA", internal::TraceArgs{}.add("object", trace_object(object)).add("tags", internal::trace_tags(tags)));
  }
  return set_attrs(object, tags);
}

ULONG set_attrs(Object* object, const TagItem* tags) {
  if (live("SetAttrsA", object) == nullptr) return 0;
  // Counts the attributes the object knows, even those whose value did not change.
  ULONG taken = 0;
  for_each_tag("SetAttrsA", tags, [&](Tag tag, IPTR data) {
    if (find(object) == nullptr) return false;  // disposed of by an observer or a notification
    if (set_attribute(object, tag, data, true)) ++taken;
    return true;
  });
  return taken;
}

ULONG get_attr(ULONG attribute, Object* object, IPTR* storage);

ULONG vec_GetAttr(ULONG attribute, Object* object, IPTR* storage, IntuitionBase*) {
  // Runs before the trace, which prints the value that was found.
  const ULONG known = get_attr(attribute, object, storage);
  if (internal::tracing()) {
    internal::trace_call(
        "GetAttr",
        internal::TraceArgs{}.add("attribute", internal::trace_tag(attribute)).add("object", trace_object(object)),
        storage == nullptr ? "null" : internal::trace_tag_value(attribute, *storage));
  }
  return known;
}

ULONG get_attr(ULONG attribute, Object* object, IPTR* storage) {
  if (storage == nullptr) {
    misuse("GetAttr", "no storage");
    return FALSE;
  }
  *storage = 0;
  // The zero stored above remains on the failures below, so a caller that ignores the result still
  // reads a defined value.
  Node* node = live("GetAttr", object);
  if (node == nullptr) return FALSE;
  auto word = node->words.find(attribute);
  if (word == node->words.end()) return FALSE;
  *storage = word->second;
  return TRUE;
}

IPTR vec_DoMethodA(Object* object, const IPTR* message, IntuitionBase*) {
  if (internal::tracing()) {
    internal::trace_call(
        "DoMethodA",
        internal::TraceArgs{}.add("object", trace_object(object)).add("message", internal::trace_message(message)));
  }
  // A null message is passed with length 0, which dispatch reports as a missing message.
  return dispatch(object, message, message != nullptr ? SIZE_MAX : 0);
}

Object* vec_MUI_NewObjectA(CONST_STRPTR class_name, const TagItem* tags, MUIMasterBase*) {
  // Asked once, so that the tags are rendered exactly when the call is traced.
  const bool traced = internal::tracing();
  // The tags are rendered before the call: a failing group disposes of its children.
  const std::string given = traced ? internal::trace_tags(tags) : std::string();
  Object* object = new_object(class_name, tags);
  if (traced) {
    internal::trace_call("MUI_NewObjectA",
                         internal::TraceArgs{}.add("class", internal::trace_string(class_name)).add("tags", given),
                         trace_object(object));
  }
  return object;
}

Object* vec_MUI_MakeObjectA(LONG type, const IPTR* params, MUIMasterBase*) {
  Object* object = make_object(type, params);
  if (internal::tracing()) {
    internal::TraceArgs args;
    args.add("type", internal::trace_number(type));
    // The params are read only for a label, the one type known here to have a text and flags in
    // them.
    if (type == MUIO_Label && params != nullptr) {
      args.add("text", internal::trace_string(reinterpret_cast<const char*>(params[0])));
      args.add("flags", params[1] == MUIO_Label_FreeVert ? "\"MUIO_Label_FreeVert\""
                                                         : internal::trace_number(static_cast<long long>(params[1])));
    }
    internal::trace_call("MUI_MakeObjectA", std::move(args), trace_object(object));
  }
  return object;
}

void vec_MUI_DisposeObject(Object* object, MUIMasterBase*) {
  // Traced first, while the object can still be looked up.
  if (internal::tracing())
    internal::trace_call("MUI_DisposeObject", internal::TraceArgs{}.add("object", trace_object(object)));
  mui::dispose(object);
}

struct Named {
  IPTR value;
  const char* name;
};

// Used only to write names into the trace. A tag missing here still works and is traced as a hex
// number.
constexpr Named kTagNames[] = {
    {MUIA_Group_Child, "MUIA_Group_Child"},
    {MUIA_Group_Horiz, "MUIA_Group_Horiz"},
    {MUIA_Group_Columns, "MUIA_Group_Columns"},
    {MUIA_Group_SameHeight, "MUIA_Group_SameHeight"},
    {MUIA_Frame, "MUIA_Frame"},
    {MUIA_FrameTitle, "MUIA_FrameTitle"},
    {MUIA_Background, "MUIA_Background"},
    {MUIA_FixWidth, "MUIA_FixWidth"},
    {MUIA_Selected, "MUIA_Selected"},
    {MUIA_ShowSelState, "MUIA_ShowSelState"},
    {MUIA_InputMode, "MUIA_InputMode"},
    {MUIA_Image_Spec, "MUIA_Image_Spec"},
    {MUIA_Text_Contents, "MUIA_Text_Contents"},
    {MUIA_Text_SetMax, "MUIA_Text_SetMax"},
    {MUIA_String_Contents, "MUIA_String_Contents"},
    {MUIA_String_Accept, "MUIA_String_Accept"},
    {MUIA_String_Acknowledge, "MUIA_String_Acknowledge"},
    {MUIA_Numeric_Value, "MUIA_Numeric_Value"},
    {MUIA_Numeric_Min, "MUIA_Numeric_Min"},
    {MUIA_Numeric_Max, "MUIA_Numeric_Max"},
    {MUIA_Slider_Horiz, "MUIA_Slider_Horiz"},
    {MUIA_Radio_Entries, "MUIA_Radio_Entries"},
    {MUIA_Radio_Active, "MUIA_Radio_Active"},
    {MUIA_Cycle_Entries, "MUIA_Cycle_Entries"},
    {MUIA_Cycle_Active, "MUIA_Cycle_Active"},
    {MUIA_Colorfield_RGB, "MUIA_Colorfield_RGB"},
    {MUIA_Gauge_Current, "MUIA_Gauge_Current"},
    {MUIA_Gauge_InfoText, "MUIA_Gauge_InfoText"},
};

constexpr Named kMethodNames[] = {
    {MUIM_Notify, "MUIM_Notify"}, {MUIM_KillNotify, "MUIM_KillNotify"},   {MUIM_KillNotifyObj, "MUIM_KillNotifyObj"},
    {MUIM_Set, "MUIM_Set"},       {MUIM_NoNotifySet, "MUIM_NoNotifySet"}, {OptionsChanged, "OptionsChanged"},
};

const char* name_in(std::span<const Named> names, IPTR value) {
  for (const Named& named : names) {
    if (named.value == value) return named.name;
  }
  return nullptr;
}

std::string quoted(const char* name) { return std::string("\"") + name + "\""; }

std::string signed_number(IPTR word) { return std::to_string(as_long(word)); }

// A word of a method message: an object, an attribute or method by name, the
// trigger or a number.
std::string message_word(IPTR word, bool trigger_position) {
  // The two constants have the same value, so only the position in the message can tell which one
  // was meant.
  if (word == MUIV_EveryTime) return quoted(trigger_position ? "MUIV_EveryTime" : "MUIV_TriggerValue");
  // The order decides when a word could be read in several ways: a live object comes first, then
  // an attribute, then a method, and last a number.
  if (find(reinterpret_cast<Object*>(word)) != nullptr) return trace_object(reinterpret_cast<Object*>(word));
  if (const char* name = name_in(kTagNames, word)) return quoted(name);
  if (const char* name = name_in(kMethodNames, word)) return quoted(name);
  return signed_number(word);
}

// The words of one message, with the length its method implies: a
// notification's nested message follows its count.
void message_words(const IPTR* message, std::string* out, int depth) {
  // Reads as many words as the method is known to have. For an unknown method that is only the
  // first, because nothing tells how many follow.
  const IPTR method = message[0];
  size_t length = 1;
  switch (method) {
    case MUIM_Notify:
      // The cap keeps a wrong count from sending the trace far past the message. A count of 3
      // gives 8 words.
      length = 5 + std::min<IPTR>(message[4], kMaxMessageWords);
      break;
    case MUIM_Set:
    case MUIM_NoNotifySet:
    case MUIM_KillNotifyObj:
      length = 3;
      break;
    case MUIM_KillNotify:
      length = 2;
      break;
    default:
      break;
  }
  for (size_t i = 0; i < length; ++i) {
    // The nested message writes all the remaining words itself, so the loop ends here. Below the
    // fourth level the words are written one by one, which bounds the recursion.
    if (i == 5 && method == MUIM_Notify && depth < 4) {
      message_words(message + 5, out, depth + 1);
      break;
    }
    // Nested words join the same flat list, so a comma is needed everywhere but straight after the
    // opening bracket.
    if (!out->empty() && out->back() != '[') *out += ",";
    *out += message_word(message[i], method == MUIM_Notify && i == 2);
  }
}

}  // namespace

namespace internal {

std::string trace_tag(Tag tag) {
  if (const char* name = name_in(kTagNames, tag)) return quoted(name);
  return quoted(hex(tag).c_str());
}

std::string trace_tag_value(Tag tag, IPTR value) {
  // Comes before the switch because type_of does not list this tag and would have it printed as a
  // number.
  if (tag == MUIA_Group_Child) return trace_object(reinterpret_cast<Object*>(value));
  switch (type_of(tag)) {
    case Type::Text:
    case Type::OptionalText:
      return trace_string(reinterpret_cast<const char*>(value));
    case Type::Entries: {
      if (value == 0) return "null";
      std::string out = "[";
      const std::vector<std::string> list = copy_entries(value);
      for (size_t i = 0; i < list.size(); ++i) out += (i != 0 ? "," : "") + trace_string(list[i].c_str());
      return out + "]";
    }
    case Type::Rgb: {
      if (value == 0) return "null";
      const auto* rgb = reinterpret_cast<const ULONG*>(value);
      return "[" + std::to_string(rgb[0]) + "," + std::to_string(rgb[1]) + "," + std::to_string(rgb[2]) + "]";
    }
    case Type::Event:
    case Type::Number:
    case Type::Bool:
      break;
  }
  return signed_number(value);
}

std::string trace_tags(const TagItem* tags) {
  if (tags == nullptr) return "null";
  std::string out = "[";
  bool first = true;
  // The walk follows control tags as a real call does, so the trace shows only the tags that take
  // effect. A group with one tag reads [["MUIA_Group_Horiz",1]].
  for_each_tag("tags", tags, [&](Tag tag, IPTR data) {
    out += (first ? "[" : ",[") + trace_tag(tag) + "," + trace_tag_value(tag, data) + "]";
    first = false;
    return true;
  });
  return out + "]";
}

std::string trace_message(const IPTR* message) {
  if (message == nullptr) return "null";
  std::string out = "[";
  message_words(message, &out, 0);
  return out + "]";
}

std::string trace_class_of(const Object* object) {
  const Node* node = find(object);
  if (node == nullptr) return {};
  // A label has the class name of a text, so its kind must be checked before the name is used.
  switch (node->info->kind) {
    case Kind::Label:
      return "Label";
    case Kind::Gauge:
      return "gauge";
    case Kind::NotifyTarget:
      return "target";
    default:
      break;
  }
  std::string name = node->info->name;
  // Cuts the name at its first dot, so Group.mui gives Group. A name without a dot is kept whole.
  return name.substr(0, name.find('.'));
}

const IntuitionVectors kIntuitionVectors = {vec_SetAttrsA, vec_GetAttr, vec_DoMethodA};
const MUIMasterVectors kMUIMasterVectors = {vec_MUI_NewObjectA, vec_MUI_MakeObjectA, vec_MUI_DisposeObject};

void toolkit_reset() {
  Toolkit& tk = toolkit();
  for (auto& [handle, node] : tk.objects) {
    // A fire still on the stack holds its snapshot beyond the clear, and this keeps it from
    // sending the rest. next_serial is left alone so that old handles stay dead.
    for (const auto& note : node->notifications) note->removed = true;
  }
  tk.objects.clear();
  tk.notify_depth = 0;
}

size_t toolkit_live_objects(const Library* owner) {
  size_t count = 0;
  for (const auto& [handle, node] : toolkit().objects) count += node->owner == owner ? 1 : 0;
  return count;
}

// The objects a library left behind are disposed of once they are reported:
// their library is gone, and its base may be reused by the next one.
void toolkit_forget_owner(const Library* owner) {
  // Collected first, because disposing erases from the map that is being walked.
  std::vector<Object*> roots;
  for (const auto& [handle, node] : toolkit().objects) {
    const Node* parent = find(node->parent);
    // An object whose parent has the same owner goes with that parent. One placed in another
    // library's group counts as a root of its own.
    if (node->owner == owner && (parent == nullptr || parent->owner != owner)) roots.push_back(handle);
  }
  for (Object* root : roots) {
    // Looked up again, as an earlier root may have taken this one with it when objects of another
    // owner lie between them. dispose_object also removes it from a parent that lives on.
    if (Node* node = find(root)) dispose_object(node);
  }
}

}  // namespace internal

namespace mui {

namespace {

// Text of a copied text attribute, or empty.
std::string text_of(const Node& node, Tag tag) {
  auto text = node.texts.find(tag);
  return text == node.texts.end() ? std::string() : text->second;
}

}  // namespace

// The observer may be empty. The gauge belongs to whichever library is current at the call.
Object* new_gauge(SetObserver observer) {
  Node* node = create(class_of(Kind::Gauge));
  if (observer) node->observers.push_back(std::move(observer));
  return node->handle;
}

// Such an object knows no attributes, so setting one on it gives FALSE. Its handler gets the
// methods that dispatch does not handle itself.
Object* new_notify_target(MethodHandler handler) {
  Node* node = create(class_of(Kind::NotifyTarget));
  node->handler = std::move(handler);
  return node->handle;
}

void dispose(Object* object) {
  // Null is accepted silently, while a dead handle is recorded as misuse.
  if (object == nullptr) return;
  if (Node* node = live("MUI_DisposeObject", object)) dispose_object(node);
}

bool is_live(const Object* object) { return find(object) != nullptr; }

Kind kind(const Object* object) {
  const Node* node = live("kind", object);
  // A dead object also gives Rectangle, so a caller that must know the difference asks is_live
  // first.
  return node != nullptr ? node->info->kind : Kind::Rectangle;
}

std::string class_name(const Object* object) {
  const Node* node = live("class_name", object);
  return node != nullptr ? node->info->name : "";
}

const Library* owner(const Object* object) {
  const Node* node = live("owner", object);
  return node != nullptr ? node->owner : nullptr;
}

std::vector<Object*> children(const Object* object) {
  const Node* node = live("children", object);
  return node != nullptr ? node->children : std::vector<Object*>();
}

Object* parent(const Object* object) {
  const Node* node = live("parent", object);
  return node != nullptr ? node->parent : nullptr;
}

// Gives nothing both for a dead object, which is recorded, and for an unknown attribute, which is
// not. The word of a text points into the object and holds only until that text changes.
std::optional<IPTR> get(const Object* object, Tag attribute) {
  const Node* node = live("get", object);
  if (node == nullptr) return std::nullopt;
  auto word = node->words.find(attribute);
  if (word == node->words.end()) return std::nullopt;
  return word->second;
}

std::vector<std::pair<Tag, IPTR>> creation_tags(const Object* object) {
  const Node* node = live("creation_tags", object);
  return node != nullptr ? node->given : std::vector<std::pair<Tag, IPTR>>();
}

// These are the copied texts, which stay readable after the caller's array is gone.
std::vector<std::string> entries(const Object* object) {
  const Node* node = live("entries", object);
  return node != nullptr ? node->entries : std::vector<std::string>();
}

std::string text(const Object* object) {
  const Node* node = live("text", object);
  if (node == nullptr) return "";
  switch (node->info->kind) {
    case Kind::Text:
    case Kind::Label:
      return text_of(*node, MUIA_Text_Contents);
    case Kind::String:
      return text_of(*node, MUIA_String_Contents);
    case Kind::Gauge:
      return text_of(*node, MUIA_Gauge_InfoText);
    default:
      return "";
  }
}

std::string frame_title(const Object* object) {
  const Node* node = live("frame_title", object);
  return node != nullptr ? text_of(*node, MUIA_FrameTitle) : "";
}

std::vector<ULONG> rgb(const Object* object) {
  const Node* node = live("rgb", object);
  // An empty result means there is no colour to give; otherwise there are three values.
  if (node == nullptr || node->info->kind != Kind::Colorfield) return {};
  return {node->rgb.begin(), node->rgb.end()};
}

size_t notification_count(const Object* object, Tag attribute) {
  const Node* node = live("notification_count", object);
  if (node == nullptr) return 0;
  size_t count = 0;
  for (const auto& note : node->notifications) count += note->attribute == attribute ? 1 : 0;
  return count;
}

size_t notifications_to(const Object* object, Tag attribute, const Object* destination) {
  const Node* node = live("notifications_to", object);
  if (node == nullptr) return 0;
  size_t count = 0;
  for (const auto& note : node->notifications) {
    count += note->attribute == attribute && note->destination == destination ? 1 : 0;
  }
  return count;
}

size_t live_objects(const Library* owner) { return internal::toolkit_live_objects(owner); }

void observe_sets(Object* object, SetObserver observer) {
  Node* node = live("observe_sets", object);
  if (node != nullptr && observer) node->observers.push_back(std::move(observer));
}

void user_set(Object* object, Tag attribute, IPTR value) {
  Node* node = live("user_set", object);
  if (node == nullptr) return;
  // Stricter than MUIM_Set, which only returns FALSE for an unknown attribute. The check comes
  // before set_attribute, so observers do not hear of the failed try.
  if (!node->words.contains(attribute)) {
    misuse("user_set", std::string("a ") + node->info->name + " object does not know attribute " + hex(attribute));
    return;
  }
  set_attribute(object, attribute, value, true);
}

namespace {

// Gives the node only when the object is alive and a string field; otherwise the misuse is
// recorded under the caller's name.
Node* string_field(const char* call, Object* object) {
  Node* node = live(call, object);
  if (node != nullptr && node->info->kind != Kind::String) {
    misuse(call, std::string("a ") + node->info->name + " object is not a string field");
    return nullptr;
  }
  return node;
}

}  // namespace

bool user_type(Object* object, char character) {
  Node* node = string_field("user_type", object);
  if (node == nullptr || character == '\0') return false;
  auto accept = node->texts.find(MUIA_String_Accept);
  // Without an accept text every character but the null one is taken. With "0123456789" a 7 is
  // taken and an a refused, and an accept text that is empty refuses them all.
  if (accept != node->texts.end() && accept->second.find(character) == std::string::npos) return false;
  // Typing 3 after "12" sets "123". The local string only has to last through the call below,
  // since store keeps a copy.
  const std::string typed = text_of(*node, MUIA_String_Contents) + character;
  set_attribute(object, MUIA_String_Contents, reinterpret_cast<IPTR>(typed.c_str()), true);
  return true;
}

void user_clear(Object* object) {
  // The null word is stored as an empty text. Clearing a field that is already empty changes
  // nothing and fires nothing.
  if (string_field("user_clear", object) != nullptr) set_attribute(object, MUIA_String_Contents, 0, true);
}

void user_return(Object* object) {
  Node* node = string_field("user_return", object);
  // The event carries the pointer to the current contents, so a notification can pass the text on
  // as its trigger value. It fires on each return, even when the text is the same as before.
  if (node != nullptr) set_attribute(object, MUIA_String_Acknowledge, node->words.at(MUIA_String_Contents), true);
}

}  // namespace mui

}  // namespace platform
