// dos.library: the date stamp, DOS objects and the argument parser.
//
// ReadArgs parses one line against a template of comma-separated items
// ("NAME=ALIAS/N/A"): keywords are matched first, case-insensitively, in the
// forms "KEY=value" and "KEY value"; the words left fill the positional items
// in template order. The array is written only when the whole line is good, so
// a rejected line leaves the caller's entries as they were. Every value lives
// in memory from the accounted AllocVec, chained from RDA_DAList, so that
// fault injection reaches the parser and FreeArgs releases all of it.
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal.h"

namespace platform {

namespace {

// The 129th item makes parse_template fail, so a template holds at most 128.
constexpr size_t kMaxItems = 128;

struct Dos {
  // While this is empty, DateStamp reads the system clock; a stamp put here by set_clock is
  // returned unchanged by each call until it is reset.
  std::optional<struct DateStamp> clock;
  LONG io_err = 0;
  // RDArgs that ReadArgs made itself, for FreeArgs to free.
  std::unordered_set<const RDArgs*> fresh;
};

// Built on the first call and shared by the clock, the error code and the set of ReadArgs
// structures, so a change made through one function is seen by the others.
Dos& state() {
  static Dos dos;
  return dos;
}

// Days from 1 January 1970 to a date of the proleptic Gregorian calendar.
long days_from_civil(long year, long month, long day) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the very end, where it shifts no other month.
  year -= month <= 2 ? 1 : 0;
  // C++ division rounds towards zero, so 399 is taken off first to make negative years round down
  // into the right 400-year block.
  const long era = (year >= 0 ? year : year - 399) / 400;
  const long yoe = year - era * 400;
  // Days since 1 March: March gives 0, April (153 + 2) / 5 = 31 and May (306 + 2) / 5 = 61, with
  // the day of the month added from zero.
  const long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year block has 146097 days, and 719468 moves the origin from 1 March of year 0 to 1
  // January 1970. For 1 January 1978: block 4, year 377 within it, day 306, so 584388 + 138002 -
  // 719468 = 2922, which is eight years with two leap days.
  return era * 146097 + doe - 719468;
}

// Builds the stamp in local time, because the day, minute and tick must all come from the same
// broken-down time. Days count from 1 January 1978, so that date itself is day 0.
struct DateStamp real_clock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t seconds = now.tv_sec;
  tm local{};
  localtime_r(&seconds, &local);
  const long days =
      days_from_civil(local.tm_year + 1900L, local.tm_mon + 1L, local.tm_mday) - days_from_civil(1978, 1, 1);
  const int second = local.tm_sec < 59 ? local.tm_sec : 59;  // a leap second stays in its minute
  struct DateStamp stamp {};
  stamp.ds_Days = static_cast<LONG>(days);
  stamp.ds_Minute = local.tm_hour * 60 + local.tm_min;
  // The nanoseconds are divided by the length of one tick. With 50 ticks a second a tick is
  // 20000000 ns, so half a second adds 25 and the last tick of a minute is 59 * 50 + 49 = 2999.
  stamp.ds_Tick = second * TICKS_PER_SECOND + static_cast<LONG>(now.tv_nsec / (1000000000L / TICKS_PER_SECOND));
  return stamp;
}

using internal::trace_address, internal::trace_number;

// A null date is accepted: nothing is written, the trace shows "null" and null is returned. The
// trace comes after the write so that it can show the stamp the caller receives.
struct DateStamp* dos_date_stamp(struct DateStamp* date, DosLibrary*) {
  if (date != nullptr) *date = state().clock ? *state().clock : real_clock();
  if (internal::tracing()) {
    const std::string stamp = date == nullptr
                                  ? "null"
                                  : "[" + trace_number(date->ds_Days) + "," + trace_number(date->ds_Minute) + "," +
                                        trace_number(date->ds_Tick) + "]";
    internal::trace_call("DateStamp", internal::TraceArgs{}.add("date", trace_address(date)), stamp);
  }
  return date;
}

APTR dos_alloc_dos_object(ULONG type, const TagItem*, DosLibrary*) {
  // The cleared memory matters to ReadArgs: a zero RDA_DAList is an empty chain and a null
  // CS_Buffer is an empty line. Any type other than DOS_RDARGS yields null, and the tags are not
  // looked at.
  APTR object = type == DOS_RDARGS ? internal::alloc_vec(sizeof(RDArgs), MEMF_CLEAR) : nullptr;
  if (internal::tracing()) {
    internal::trace_call("AllocDosObject", internal::TraceArgs{}.add("type", trace_number(type)),
                         trace_address(object));
  }
  return object;
}

// Releases just the object's own block. Values that ReadArgs chained to an RDArgs are not followed
// here, so FreeArgs has to run first, while RDA_DAList can still be read.
void dos_free_dos_object(ULONG type, APTR object, DosLibrary*) {
  if (internal::tracing()) {
    internal::trace_call("FreeDosObject",
                         internal::TraceArgs{}.add("type", trace_number(type)).add("object", trace_address(object)));
  }
  if (object == nullptr) return;
  // An unknown type is recorded as an error under its caller's name and the object is left
  // allocated, since nothing here tells how such an object was obtained.
  if (type != DOS_RDARGS) {
    internal::record_error("FreeDosObject of unknown type " + std::to_string(type) + " by " +
                           internal::owner_name(current_owner()));
    return;
  }
  internal::free_vec(object);
}

// --- The template -------------------------------------------------------

struct Item {
  // The name and its aliases in template order; any of them selects the item. An item's position
  // in the template is also its index in the given values and in the caller's array.
  std::vector<std::string> names;
  bool required = false;  // /A
  bool keyword = false;   // /K
  bool flag = false;      // /S
  bool number = false;    // /N
  bool multiple = false;  // /M
  bool rest = false;      // /F
};

bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts to unsigned char are needed because toupper is undefined for negative values,
    // which a plain char above 127 can be.
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool is_name_char(char c) {
  return c != ',' && c != '=' && c != '/' && !std::isspace(static_cast<unsigned char>(c)) &&
         !std::iscntrl(static_cast<unsigned char>(c));
}

// Turns "FROM=SRC/A,TO/K" into two items, the first with two names. On false the list may hold the
// items read so far, so the caller must discard it.
bool parse_template(std::string_view text, std::vector<Item>* items) {
  size_t i = 0;
  bool any_multiple = false;
  for (;;) {
    Item item;
    for (;;) {
      const size_t start = i;
      while (i < text.size() && is_name_char(text[i])) ++i;
      // An empty name is refused, which covers an empty template, "A,,B", a comma at the end and a
      // "=" with no name on either side.
      if (i == start) return false;
      item.names.emplace_back(text.substr(start, i - start));
      if (i < text.size() && text[i] == '=') {
        ++i;
        continue;
      }
      break;
    }
    while (i < text.size() && text[i] == '/') {
      // Steps over the slash; a template that ends right after it has no modifier letter to read.
      if (++i == text.size()) return false;
      switch (std::toupper(static_cast<unsigned char>(text[i++]))) {
        case 'A':
          item.required = true;
          break;
        case 'K':
          item.keyword = true;
          break;
        case 'S':
          item.flag = true;
          break;
        case 'N':
          item.number = true;
          break;
        case 'M':
          item.multiple = true;
          break;
        case 'F':
          item.rest = true;
          break;
        default:
          return false;
      }
    }
    // A switch carries no value, so modifiers that describe a value contradict it.
    if (item.flag && (item.number || item.multiple || item.rest)) return false;
    // One item at most may take several words: match divides the free words by leaving one for
    // each later item, which would not settle the shares of two such items.
    if (item.multiple && (item.rest || any_multiple)) return false;
    any_multiple = any_multiple || item.multiple;
    items->push_back(std::move(item));
    if (items->size() > kMaxItems) return false;
    if (i == text.size()) return true;
    // After its modifiers an item must be followed by a comma or the end; a blank, for instance,
    // makes the template bad.
    if (text[i++] != ',') return false;
  }
}

// --- The line -------------------------------------------------------------

struct Word {
  std::string text;  // the value: the word, a quoted string's contents, or what follows "KEY="
  std::string raw;   // the whole word as typed, when it is not quoted
  std::string key;   // "KEY" of "KEY=value"
  bool quoted = false;
  bool keyed = false;
  bool value_missing = false;  // "KEY=" with nothing after it
  size_t start = 0;            // where the word begins in the line
  size_t value_start = 0;      // where its value begins
  // Set once a keyword, a keyword's value or a rest-of-line item has claimed the word; what stays
  // false goes to the positional items.
  bool used = false;
};

// A line feed is not in the list because input_line has already cut the text there.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// A quoted string from its opening quote; *" is a quote, *N a line feed, *E an
// escape and ** an asterisk.
bool read_quoted(std::string_view line, size_t* i, std::string* out) {
  // Expects the index on the opening quote and leaves it just past the closing one. False means
  // the line ended before the string did.
  ++*i;
  while (*i < line.size()) {
    const char c = line[(*i)++];
    if (c == '"') return true;
    if (c == '*' && *i < line.size()) {
      const char next = static_cast<char>(std::toupper(static_cast<unsigned char>(line[*i])));
      // Zero marks a pair that is no escape. The asterisk is then kept and the next character is
      // read in the ordinary way, so *x stays as two characters.
      const char escaped = next == '"' ? '"' : next == 'N' ? '\n' : next == 'E' ? '\033' : next == '*' ? '*' : 0;
      if (escaped != 0) {
        out->push_back(escaped);
        ++*i;
        continue;
      }
    }
    out->push_back(c);
  }
  return false;
}

// Returns 0 or ERROR_UNMATCHED_QUOTES. A closing quote ends the word even without a blank after
// it, so "a"b gives two words, while a quote in the middle of a plain word is an ordinary
// character.
LONG split_words(std::string_view line, std::vector<Word>* words) {
  size_t i = 0;
  for (;;) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) return 0;
    Word word;
    word.start = i;
    if (line[i] == '"') {
      word.quoted = true;
      if (!read_quoted(line, &i, &word.text)) return ERROR_UNMATCHED_QUOTES;
    } else {
      while (i < line.size() && !is_blank(line[i]) && line[i] != '=') ++i;
      // A "=" makes a keyword form only with something before it; a word such as =x is read whole
      // as plain text.
      if (i < line.size() && line[i] == '=' && i > word.start) {
        word.keyed = true;
        word.key = std::string(line.substr(word.start, i - word.start));
        word.value_start = ++i;
        if (i < line.size() && line[i] == '"') {
          if (!read_quoted(line, &i, &word.text)) return ERROR_UNMATCHED_QUOTES;
        } else {
          while (i < line.size() && !is_blank(line[i])) ++i;
          word.text = std::string(line.substr(word.value_start, i - word.value_start));
          // Only the unquoted form can lack its value: KEY="" gives an empty string that counts as
          // present.
          word.value_missing = word.text.empty();
        }
      } else {
        while (i < line.size() && !is_blank(line[i])) ++i;
        word.text = std::string(line.substr(word.start, i - word.start));
      }
      // For a keyed word this covers the key, the "=" and any quotes, which match needs when the
      // word turns out to be another keyword's value.
      word.raw = std::string(line.substr(word.start, i - word.start));
    }
    words->push_back(std::move(word));
  }
}

// The rest of the line from a position, without the blanks at its end.
std::string rest_of_line(std::string_view line, size_t from) {
  while (from < line.size() && is_blank(line[from])) ++from;
  // The end never moves below the start, so a rest made of blanks alone, or a start at the end of
  // the line, gives an empty string.
  size_t end = line.size();
  while (end > from && is_blank(line[end - 1])) --end;
  return std::string(line.substr(from, end - from));
}

// Accepts decimal digits with an optional sign and nothing else. Empty text, a sign alone and
// values outside 32 bits give no number.
std::optional<LONG> parse_number(const std::string& text) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) ++i;
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // Checked after each digit so that a long string of digits cannot overflow the 64-bit value.
    // 2147483648 itself passes here because it is valid with a minus sign; the range check below
    // refuses it without one.
    if (value > int64_t{1} << 31) return std::nullopt;
  }
  value = negative ? -value : value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<LONG>(value);
}

// Runs parallel to the items. A switch is present with no values, other items have at least one
// value when present, and a /M item may have several.
struct Given {
  bool present = false;
  std::vector<std::string> values;
};

// Matches the words to the items; 0 or an IoErr code.
LONG match(const std::vector<Item>& items, std::string_view line, std::vector<Word>& words, std::vector<Given>& given) {
  auto find_item = [&](const std::string& name) -> int {
    for (size_t k = 0; k < items.size(); ++k) {
      for (const std::string& alias : items[k].names) {
        if (same_word(alias, name)) return static_cast<int>(k);
      }
    }
    return -1;
  };
  // Cuts the value from the line itself, so quotes and inner blanks stay as typed, and marks the
  // words that begin there or later as used so that they are not handed out again.
  auto take_rest = [&](size_t k, size_t from) {
    given[k].present = true;
    given[k].values = {rest_of_line(line, from)};
    for (Word& w : words) w.used = w.used || w.start >= from;
  };

  for (size_t i = 0; i < words.size(); ++i) {
    Word& w = words[i];
    // A quoted word is never taken for a keyword, which lets a caller pass a value that happens to
    // equal a name in the template.
    if (w.used || (w.quoted && !w.keyed)) continue;
    const int k = find_item(w.keyed ? w.key : w.text);
    if (k < 0) {
      if (w.keyed) return ERROR_TOO_MANY_ARGS;  // an unknown keyword
      continue;
    }
    const Item& item = items[static_cast<size_t>(k)];
    Given& g = given[static_cast<size_t>(k)];
    if (g.present && !item.multiple) return ERROR_TOO_MANY_ARGS;
    w.used = true;
    if (item.flag) {
      if (w.keyed) return ERROR_TOO_MANY_ARGS;
      g.present = true;
      continue;
    }
    if (item.rest) {
      // Three cases: KEY=abc def starts at the value, while KEY abc and a bare KEY= start after
      // the raw word, which includes the "=".
      const size_t from = w.keyed && !w.value_missing ? w.value_start : w.start + w.raw.size();
      take_rest(static_cast<size_t>(k), from);
      break;
    }
    std::string value;
    if (w.keyed && !w.value_missing) {
      value = w.text;
    } else {
      if (i + 1 == words.size()) return ERROR_KEY_NEEDS_ARG;
      // The next word is taken whatever it is, even if it names another item: with TO and FROM as
      // keywords, "TO FROM" gives TO the value FROM. Its raw form is used so that "KEY a=b" keeps
      // a=b whole.
      Word& next = words[++i];
      next.used = true;
      value = next.quoted ? next.text : next.raw;
    }
    g.present = true;
    g.values.push_back(std::move(value));
  }

  std::vector<size_t> free_words;
  for (size_t i = 0; i < words.size(); ++i) {
    if (!words[i].used) {
      if (words[i].keyed) return ERROR_TOO_MANY_ARGS;
      free_words.push_back(i);
    }
  }
  std::vector<size_t> positional;
  for (size_t k = 0; k < items.size(); ++k) {
    // An item already filled by keyword is passed over, but a /M item stays in the list because it
    // can add free words to the values it was given by keyword.
    if (!items[k].flag && !items[k].keyword && (!given[k].present || items[k].multiple)) positional.push_back(k);
  }
  size_t next = 0;
  for (size_t p = 0; p < positional.size() && next < free_words.size(); ++p) {
    const size_t k = positional[p];
    if (items[k].rest) {
      take_rest(k, words[free_words[next]].start);
      next = free_words.size();
      break;
    }
    // A multiple item leaves one word for each positional item after it.
    const size_t left = free_words.size() - next;
    const size_t after = positional.size() - p - 1;
    // For "FILES/M,TO" and the words a b c, 3 are left and 1 item follows, so FILES takes 2 and TO
    // gets c. With a single word FILES takes none and TO gets it.
    const size_t count = items[k].multiple ? (left > after ? left - after : 0) : 1;
    for (size_t n = 0; n < count; ++n) {
      given[k].present = true;
      given[k].values.push_back(words[free_words[next++]].text);
    }
  }
  if (next < free_words.size()) return ERROR_TOO_MANY_ARGS;

  // Numbers are checked before anything is allocated, and store relies on it. A bad number is
  // therefore reported ahead of a missing required item.
  for (size_t k = 0; k < items.size(); ++k) {
    if (items[k].number) {
      for (const std::string& value : given[k].values) {
        if (!parse_number(value)) return ERROR_BAD_NUMBER;
      }
    }
  }
  for (size_t k = 0; k < items.size(); ++k) {
    if (items[k].required && !given[k].present) return ERROR_REQUIRED_ARG_MISSING;
  }
  return 0;
}

// --- The parser's storage ---------------------------------------------------

// Each value is one AllocVec block behind a link word; RDA_DAList holds the
// newest block.
struct alignas(16) Chunk {
  // The next older block, or null at the end. The alignment pads the header to 16 bytes, so the
  // value behind it starts at an offset of 16.
  Chunk* next;
};

// Owns the blocks of one ReadArgs call until release_to hands them over. If the call gives up
// earlier, the destructor frees whatever was stored so far.
class Storage {
 public:
  void* take(size_t bytes) {
    auto* chunk = static_cast<Chunk*>(internal::alloc_vec(static_cast<ULONG>(sizeof(Chunk) + bytes), MEMF_CLEAR));
    if (chunk == nullptr) return nullptr;
    chunk->next = head_;
    head_ = chunk;
    return chunk + 1;
  }
  IPTR string(const std::string& text) {
    void* memory = take(text.size() + 1);
    if (memory != nullptr) std::memcpy(memory, text.c_str(), text.size() + 1);
    return reinterpret_cast<IPTR>(memory);
  }
  // The array gets a pointer to the number, not the number, so a value of 0 still gives an entry
  // that differs from the 0 of a failed allocation.
  IPTR number(LONG value) {
    void* memory = take(sizeof(LONG));
    if (memory != nullptr) std::memcpy(memory, &value, sizeof value);
    return reinterpret_cast<IPTR>(memory);
  }
  // Hands the chain over, with an older chain behind it.
  IPTR release_to(IPTR older) {
    // With nothing stored, as when just switches were given, the older chain must be returned or
    // its blocks would be lost.
    if (head_ == nullptr) return older;
    Chunk* last = head_;
    while (last->next != nullptr) last = last->next;
    last->next = reinterpret_cast<Chunk*>(older);
    Chunk* chain = head_;
    // Cleared so that the destructor does not free the blocks that now belong to the RDArgs.
    head_ = nullptr;
    return reinterpret_cast<IPTR>(chain);
  }
  ~Storage() { free_chain(reinterpret_cast<IPTR>(head_)); }

  static void free_chain(IPTR chain) {
    for (auto* chunk = reinterpret_cast<Chunk*>(chain); chunk != nullptr;) {
      // The link is read before the block that holds it is freed.
      Chunk* next = chunk->next;
      internal::free_vec(chunk);
      chunk = next;
    }
  }

 private:
  Chunk* head_ = nullptr;
};

// The array entry of one given item, stored; 0 when the memory ran out.
IPTR store(const Item& item, const Given& given, Storage& storage) {
  auto one = [&](const std::string& value) {
    // The number can be dereferenced without a test because match has refused any value that does
    // not parse.
    return item.number ? storage.number(*parse_number(value)) : storage.string(value);
  };
  if (item.flag) return TRUE;
  if (!item.multiple) return one(given.values[0]);
  // One slot more than the values: three values take four slots, and the cleared memory leaves the
  // last one 0 as the end of the list.
  auto* list = static_cast<IPTR*>(storage.take((given.values.size() + 1) * sizeof(IPTR)));
  if (list == nullptr) return 0;
  for (size_t n = 0; n < given.values.size(); ++n) {
    if ((list[n] = one(given.values[n])) == 0) return 0;
  }
  return reinterpret_cast<IPTR>(list);
}

// The line to parse: from CS_CurChr to the end of the buffer or its first line end.
std::string_view input_line(const RDArgs* args, size_t* consumed_to) {
  const CSource& source = args->RDA_Source;
  *consumed_to = 0;
  if (source.CS_Buffer == nullptr || source.CS_Length <= 0) return {};
  const size_t length = static_cast<size_t>(source.CS_Length);
  // A position below zero counts as the start and one past the buffer as its end, so the view
  // stays inside the buffer.
  const size_t start = source.CS_CurChr > 0 ? std::min(static_cast<size_t>(source.CS_CurChr), length) : 0;
  size_t end = start;
  while (end < length && source.CS_Buffer[end] != '\n' && source.CS_Buffer[end] != '\0') ++end;
  *consumed_to = end < length ? end + 1 : end;
  // A view into the caller's buffer, not a copy. The position reported with it lies past the line
  // end: in "a b" and "c" on two lines, the first call reports 4 and the second begins at c.
  return std::string_view(source.CS_Buffer + start, end - start);
}

RDArgs* fail_with(LONG code) {
  state().io_err = code;
  return nullptr;
}

RDArgs* read_args(CONST_STRPTR arg_template, IPTR* array, RDArgs* args);

// The input line of a caller's own RDArgs, for the trace.
std::string traced_input(const RDArgs* args) {
  if (args == nullptr || args->RDA_Source.CS_Buffer == nullptr) return "null";
  // A negative length is raised to 0 before the cast, which would otherwise turn it into a huge
  // size.
  const std::string line(args->RDA_Source.CS_Buffer,
                         static_cast<size_t>(std::max<LONG>(args->RDA_Source.CS_Length, 0)));
  return internal::trace_string(line.c_str());
}

RDArgs* dos_read_args(CONST_STRPTR arg_template, IPTR* array, RDArgs* args, DosLibrary*) {
  // Asked once, so that capturing the input before the call and writing the trace after it go
  // together.
  const bool traced = internal::tracing();
  const std::string input = traced ? traced_input(args) : std::string();
  RDArgs* result = read_args(arg_template, array, args);
  if (traced) {
    internal::trace_call("ReadArgs",
                         internal::TraceArgs{}
                             .add("template", internal::trace_string(arg_template))
                             .add("array", trace_address(array))
                             .add("args", trace_address(args))
                             .add("input", input),
                         trace_address(result));
  }
  return result;
}

RDArgs* read_args(CONST_STRPTR arg_template, IPTR* array, RDArgs* args) {
  std::vector<Item> items;
  // The null test has to come first, because a string_view cannot be built from a null pointer.
  if (arg_template == nullptr || array == nullptr || !parse_template(arg_template, &items)) {
    return fail_with(ERROR_BAD_TEMPLATE);
  }
  RDArgs* own = nullptr;
  if (args == nullptr) {
    // The cleared structure has no source buffer, so a call without args parses an empty line and
    // fails if the template has a required item.
    own = static_cast<RDArgs*>(internal::alloc_vec(sizeof(RDArgs), MEMF_CLEAR));
    if (own == nullptr) return fail_with(ERROR_NO_FREE_STORE);
  }
  RDArgs* used = args != nullptr ? args : own;
  // Gives back the structure made here; one supplied by the caller stays with the caller, its
  // chain and position unchanged.
  auto give_up = [&](LONG code) {
    internal::free_vec(own);
    return fail_with(code);
  };

  size_t consumed_to = 0;
  const std::string_view line = input_line(used, &consumed_to);
  std::vector<Word> words;
  std::vector<Given> given(items.size());
  LONG code = split_words(line, &words);
  if (code == 0) code = match(items, line, words, given);
  if (code != 0) return give_up(code);

  Storage storage;
  std::vector<IPTR> entries(items.size(), 0);
  for (size_t k = 0; k < items.size(); ++k) {
    if (!given[k].present) continue;
    entries[k] = store(items[k], given[k], storage);
    if (entries[k] == 0) return give_up(ERROR_NO_FREE_STORE);
  }
  for (size_t k = 0; k < items.size(); ++k) {
    // Items that were not given are skipped, so defaults the caller put in the array survive.
    if (given[k].present) array[k] = entries[k];
  }
  // Values from earlier calls with the same RDArgs stay behind the new ones, so one FreeArgs
  // releases them together.
  used->RDA_DAList = storage.release_to(used->RDA_DAList);
  // Moved on success alone; after a rejected line the caller's position still points at that line.
  if (args != nullptr) args->RDA_Source.CS_CurChr = static_cast<LONG>(consumed_to);
  if (own != nullptr) state().fresh.insert(own);
  state().io_err = 0;
  return used;
}

void dos_free_args(RDArgs* args, DosLibrary*) {
  if (internal::tracing()) internal::trace_call("FreeArgs", internal::TraceArgs{}.add("args", trace_address(args)));
  if (args == nullptr) return;
  Storage::free_chain(args->RDA_DAList);
  // Zeroed so that a caller's own RDArgs can be reused or passed here again without its blocks
  // being freed twice.
  args->RDA_DAList = 0;
  // A structure is freed here if ReadArgs made it; one from the caller or AllocDosObject is not in
  // the set and remains allocated.
  if (state().fresh.erase(args) != 0) internal::free_vec(args);
}

LONG dos_io_err(DosLibrary*) { return state().io_err; }

}  // namespace

namespace internal {

// The entries are matched by position, so their order must follow the members of DosVectors.
const DosVectors kDosVectors = {
    dos_date_stamp, dos_alloc_dos_object, dos_free_dos_object, dos_read_args, dos_free_args, dos_io_err,
};

void dos_reset() {
  Dos& s = state();
  s.clock.reset();
  s.io_err = 0;
  // Drops the pointers without freeing the structures they name.
  s.fresh.clear();
}

}  // namespace internal

// The stamp is copied and stands still; time does not advance from it.
void set_clock(const struct DateStamp& stamp) { state().clock = stamp; }
void use_real_clock() { state().clock.reset(); }
bool clock_is_set() { return state().clock.has_value(); }

}  // namespace platform
