// The declaration record: what the shell writes is read back as it was
// written, and the one reader every host uses refuses what is not a record of
// a version it reads, and takes a word that names no form as the common form.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "frame/declaration.h"

namespace {

using frame::CallForms;
using frame::GuiForm;
using frame::PluginDeclaration;
using frame::ProcessForm;

TEST(Declaration, EveryFormIsReadBackAsWritten) {
  for (GuiForm gui : {GuiForm::Common, GuiForm::NoTarget}) {
    for (ProcessForm process : {ProcessForm::Common, ProcessForm::ArgString, ProcessForm::Flag}) {
      for (bool clock : {false, true}) {
        for (bool whole : {false, true}) {
          const CallForms forms{gui, process, clock, whole};
          const PluginDeclaration record = frame::to_declaration(forms);
          EXPECT_EQ(record.magic, frame::kDeclarationMagic);
          EXPECT_EQ(record.version, 1u);
          EXPECT_EQ(frame::read_declaration(&record), std::optional<CallForms>(forms))
              << static_cast<int>(gui) << " " << static_cast<int>(process) << " " << clock << " " << whole;
        }
      }
    }
  }
}

TEST(Declaration, TheReaderTakesOnlyARecordOfAVersionItReads) {
  struct Case {
    const char* what;
    PluginDeclaration record;
    std::optional<CallForms> read;
  };
  const uint32_t magic = frame::kDeclarationMagic;
  const Case cases[] = {
      {"the words of version 1", {magic, 1, 1, 2, 1, 1}, CallForms{GuiForm::NoTarget, ProcessForm::Flag, true, true}},
      {"a later version, which keeps the words", {magic, 2, 0, 1, 0, 0}, CallForms{.process = ProcessForm::ArgString}},
      {"version 0", {magic, 0, 1, 1, 1, 1}, std::nullopt},
      {"another magic", {magic ^ 1u, 1, 1, 1, 1, 1}, std::nullopt},
      {"no magic at all", {0, 0, 0, 0, 0, 0}, std::nullopt},
      {"form words that name no form", {magic, 1, 7, 3, 0, 0}, CallForms{}},
      {"a true that is not 1", {magic, 1, 0, 0, 2, 0xFFFFFFFFu}, CallForms{.uses_clock = true, .whole_image = true}},
  };
  for (const Case& c : cases) EXPECT_EQ(frame::read_declaration(&c.record), c.read) << c.what;
  EXPECT_EQ(frame::read_declaration(nullptr), std::nullopt) << "no record";
}

}  // namespace
