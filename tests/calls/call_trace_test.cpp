// The call trace itself: what a record holds, how objects and memory are
// named, and the toolkit keeping every tag it is given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host.h"

namespace {

// Collects each record as JSON text in json_, in order of arrival. The tracer refers to the
// fixture itself, so TearDown removes it before the fixture is destroyed.
class CallTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::reset();
    platform::set_call_tracer([this](const platform::TracedCall& call) { json_.push_back(platform::call_json(call)); });
  }
  void TearDown() override {
    platform::set_call_tracer(nullptr);
    platform::reset();
  }
  std::vector<std::string> json_;
};

// A caller the platform counts as a library; its calls are traced, the
// host's are not.
Library kCaller = [] {
  Library library{};
  library.lib_Node.ln_Name = const_cast<char*>("caller.plugin");
  return library;
}();

TEST_F(CallTrace, RecordsTheLibrarysCallsWithNamedObjectsAndMemory) {
  auto* mui = reinterpret_cast<MUIMasterBase*>(platform::open_library("muimaster.library"));
  auto* intuition = reinterpret_cast<IntuitionBase*>(platform::open_library("intuition.library"));
  ExecBase* exec = platform::sys_base();
  // Both opens above ran outside an owner scope, so nothing may have been recorded yet.
  ASSERT_TRUE(json_.empty());  // the host's own opens
  {
    // Until this block ends, calls count as made by kCaller. The two closes at the end of the test
    // lie outside it and leave no record.
    platform::OwnerScope scope(&kCaller);
    // MEMF_CLEAR is what the record shows as 65536.
    void* block = AllocVec(16, MEMF_CLEAR, exec);
    const IPTR label_params[] = {reinterpret_cast<IPTR>("Radius"), MUIO_Label_FreeVert};
    Object* label = MUI_MakeObjectA(MUIO_Label, label_params, mui);
    // The third tag is one the platform has no name for, so the record prints it in hexadecimal.
    // TAG_DONE only ends the list, which is why the size checked below is 3.
    const TagItem tags[] = {{MUIA_Numeric_Min, 1}, {MUIA_Numeric_Max, 9}, {0x80001234u, 7}, {TAG_DONE, 0}};
    Object* slider = MUI_NewObjectA(MUIC_Slider, tags, mui);
    IPTR value = 0;
    // The "result" recorded for GetAttr is the value read, not the return code. No value was set,
    // so the slider reads its minimum, 1.
    GetAttr(MUIA_Numeric_Value, slider, &value, intuition);
    char local[4] = {};
    // Covers both ways to write an address: a stack buffer is "other", and a pointer 4 bytes into
    // the block is "mem1+4".
    CopyMem(local, static_cast<char*>(block) + 4, 4, exec);
    FreeVec(block, exec);
    // The toolkit keeps every tag, the label's flag and the tag it does not know included.
    EXPECT_EQ(platform::mui::creation_tags(label),
              (std::vector<std::pair<Tag, IPTR>>{{MUIA_Text_Contents, label_params[0]},
                                                 {platform::mui::kLabelFlags, MUIO_Label_FreeVert}}));
    EXPECT_EQ(platform::mui::creation_tags(slider).size(), 3u);
    EXPECT_EQ(platform::mui::creation_tags(slider)[2], (std::pair<Tag, IPTR>{0x80001234u, 7}));
    MUI_DisposeObject(slider, mui);
    MUI_DisposeObject(label, mui);
  }
  const std::vector<std::string> want = {
      R"({"call":"AllocVec","caller":"caller.plugin","args":{"size":16,"flags":65536},"result":"mem1"})",
      R"({"call":"MUI_MakeObjectA","caller":"caller.plugin","args":{"type":1,"text":"Radius","flags":"MUIO_Label_FreeVert"},"result":"Label1"})",
      R"({"call":"MUI_NewObjectA","caller":"caller.plugin","args":{"class":"Slider.mui","tags":[["MUIA_Numeric_Min",1],["MUIA_Numeric_Max",9],["0x80001234",7]]},"result":"Slider1"})",
      R"({"call":"GetAttr","caller":"caller.plugin","args":{"attribute":"MUIA_Numeric_Value","object":"Slider1"},"result":1})",
      R"({"call":"CopyMem","caller":"caller.plugin","args":{"source":"other","dest":"mem1+4","size":4}})",
      R"({"call":"FreeVec","caller":"caller.plugin","args":{"memory":"mem1"}})",
      R"({"call":"MUI_DisposeObject","caller":"caller.plugin","args":{"object":"Slider1"}})",
      R"({"call":"MUI_DisposeObject","caller":"caller.plugin","args":{"object":"Label1"}})",
  };
  // Compares the whole list, so an extra, missing or reordered record fails too.
  EXPECT_EQ(json_, want);
  platform::close_library(&mui->LibNode);
  platform::close_library(&intuition->LibNode);
}

TEST_F(CallTrace, DebugOutputIsOneRecordPerRun) {
  {
    platform::OwnerScope scope(&kCaller);
    // Five calls of one character each are joined into one "debug" record.
    for (char c : std::string("Test\n")) RawPutChar(static_cast<UBYTE>(c), platform::sys_base());
    // A different call ends the run of characters, so the text must be recorded ahead of Forbid.
    Forbid(platform::sys_base());
    Permit(platform::sys_base());
  }
  // Hands over debug text that is still being collected. A test that ended on RawPutChar would
  // miss its last record without this.
  platform::flush_call_trace();
  EXPECT_EQ(json_, (std::vector<std::string>{
                       R"({"call":"debug","caller":"caller.plugin","args":{"text":"Test\n"}})",
                       R"({"call":"Forbid","caller":"caller.plugin","args":{}})",
                       R"({"call":"Permit","caller":"caller.plugin","args":{}})",
                   }));
}

}  // namespace
