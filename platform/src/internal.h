// What the pieces of the platform share among themselves (exec, the loader,
// dos and the toolkit). Not seen by the host or the plug-ins.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/host.h"
#include "platform/intuition.h"
#include "platform/mui.h"
#include "platform/utility.h"

namespace platform::internal {

// Misuse the platform noticed (see platform::errors()).
void record_error(const std::string& message);

// "host" or the library's name.
std::string owner_name(const Library* owner);

// Fault injection: each call counts one event and says whether it must fail.
bool inject_allocation_fault(ULONG bytes);
bool inject_open_fault(const std::string& name);
bool inject_object_fault();

// Memory as exec hands it out, accounted to the current owner.
APTR alloc_vec(ULONG bytes, ULONG requirements);
void free_vec(APTR memory);
APTR alloc_mem(ULONG bytes, ULONG requirements);
void free_mem(APTR memory, ULONG bytes);
size_t live_blocks_of(const Library* owner, size_t* bytes);
// Hands a block to another owner (null: the host): a library's base belongs to
// the library it becomes.
void give_block(APTR memory, const Library* owner);
// The blocks of a library that has been unloaded keep its name but no longer
// count as its own, so that a later library at the same address starts clean.
void forget_blocks_of(const Library* owner);

// The system libraries' bases and function tables.
extern const IntuitionVectors kIntuitionVectors;
extern const MUIMasterVectors kMUIMasterVectors;
extern const DosVectors kDosVectors;
IntuitionBase* intuition_base();
MUIMasterBase* muimaster_base();
DosLibrary* dos_base();
UtilityBase* utility_base();

// The system's library list. add_library links a new library at the tail;
// drop_library unlinks one whose memory may already be gone (a plug-in that
// freed its base without Remove), touching only its neighbours; true when it
// was still linked.
void add_library(Library* library);
bool drop_library(const Library* library);

// Empty when the bytes are an object file the system's loader can map
// without reading or writing outside it; else the reason they are not.
std::string check_object_file(std::string_view bytes);

// The reason the latest OpenLibrary failed (see platform::last_error()).
void set_last_error(const std::string& message);

// Opens held by one library of other libraries, for the leak report.
std::vector<std::string> opens_held_by(const Library* owner);
void forget_opens_of(const Library* owner);

// The loader's side of OpenLibrary, CloseLibrary and RemLibrary for plug-ins.
Library* load_plugin(const std::string& name, ULONG version);
void close_plugin(Library* library);
bool expunge_plugin(Library* library);

// Resets of each piece, for platform::reset().
void toolkit_reset();
void dos_reset();
void loader_reset();
void exec_reset();

// The toolkit's accounting, for the leak report.
size_t toolkit_live_objects(const Library* owner);
void toolkit_forget_owner(const Library* owner);

// The call trace (see platform::set_call_tracer). tracing() is true while a
// tracer is set and a library is the caller; the records are built only then.
bool tracing();
struct TraceArgs {
  std::vector<std::pair<std::string, std::string>> list;
  TraceArgs& add(const char* name, std::string json) {
    list.emplace_back(name, std::move(json));
    return *this;
  }
};
void trace_call(const char* call, TraceArgs args, std::string result = {});
void trace_vector_mark(const Library* library, const char* name);
// JSON texts of the values the records carry.
std::string trace_number(long long value);
std::string trace_string(const char* text);  // null: null
std::string trace_object(const Object* object);
std::string trace_address(const void* address);
std::string trace_library(const Library* library);
// A memory block freed: a new block at its address gets a new name.
void trace_forget_address(const void* address);
// The block that holds an address: its start, or null.
const void* block_start(const void* address);

// The toolkit's names and values for the trace.
std::string trace_tag(Tag tag);
std::string trace_tag_value(Tag tag, IPTR value);
std::string trace_tags(const TagItem* tags);
std::string trace_message(const IPTR* message);
std::string trace_class_of(const Object* object);  // "Slider", "Label", "gauge", "target", or empty
void call_trace_reset();

}  // namespace platform::internal
