// The side files (traces, call traces, results, a preset saved) against the
// files of their own run, end to end through the built executable: every
// side-file option of every verb, aimed at each kind of file the run reads or
// writes, is refused in one line before anything is written.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "host_test.h"
#include "png_writer.h"

extern char** environ;

namespace host_test {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// What a side file is aimed at.
enum class Target {
  Fresh,        // a new file: written, the control that the command runs
  Input,        // the input image
  Output,       // the output image, already there
  HardLink,     // a second name of the input
  SymLink,      // a symbolic link to the input
  Plugin,       // the plug-in file loaded
  Preset,       // the preset read (--preset)
  FromList,     // the list of inputs read (--from)
  StdoutImage,  // "-" while the image goes to standard output
  ReadOnly,     // an existing file of mode 0444, without --force
};

const char* name_of(Target target) {
  switch (target) {
    case Target::Fresh:
      return "a new file";
    case Target::Input:
      return "the input";
    case Target::Output:
      return "the output";
    case Target::HardLink:
      return "a hard link to the input";
    case Target::SymLink:
      return "a symbolic link to the input";
    case Target::Plugin:
      return "the plug-in file";
    case Target::Preset:
      return "the preset";
    case Target::FromList:
      return "the --from list";
    case Target::StdoutImage:
      return "- with the image on standard output";
    case Target::ReadOnly:
      return "a read-only file";
  }
  return "?";
}

// Every side-file option of every verb.
struct SideOption {
  const char* verb;
  const char* option;
  const char* protected_hint;  // what a write-protected file's message ends with
};
const SideOption kOptions[] = {
    {"apply", "--trace", "; --force replaces it"},       {"apply", "--trace-calls", "; --force replaces it"},
    {"apply", "--save-preset", "; --force replaces it"}, {"batch", "--trace", "; --force replaces it"},
    {"batch", "--trace-calls", "; --force replaces it"}, {"batch", "--save-preset", "; --force replaces it"},
    {"batch", "--results", "; --force adds to it"},      {"check", "--trace-calls", ""},  // check has no --force
};

const Target kTargets[] = {Target::Fresh,  Target::Input,  Target::Output,   Target::HardLink,    Target::SymLink,
                           Target::Plugin, Target::Preset, Target::FromList, Target::StdoutImage, Target::ReadOnly};

// The kinds of file each verb's run has: check reads a plug-in only, and only
// apply writes its image to standard output and only batch reads a list.
bool applies(const SideOption& option, Target target) {
  const std::string verb = option.verb;
  if (verb == "check") return target == Target::Fresh || target == Target::Plugin || target == Target::ReadOnly;
  if (target == Target::FromList) return verb == "batch";
  if (target == Target::StdoutImage) return verb == "apply";
  return true;
}

class SideFiles : public ScratchTest {
 protected:
  Outcome plughost(const std::vector<std::string>& args) {
    std::vector<std::string> words = args;
    words.insert(words.begin() + 1, {"--plugin-dir", PLUGIN_DIR});
    std::vector<char*> argv{const_cast<char*>(PLUGHOST_EXE)};
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string out = dir_ + ".out";
    const std::string err = dir_ + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, PLUGHOST_EXE, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome run{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(out), read_file(err)};
    fs::remove(out);
    fs::remove(err);
    return run;
  }
};

TEST_F(SideFiles, AFileOfTheRunIsRefusedBeforeAnythingIsWritten) {
  PngSpec spec;
  spec.width = 3;
  spec.height = 2;
  spec.colour_type = 6;
  for (uint16_t i = 0; i < 6; ++i) spec.pixels.push_back({uint16_t(i * 40), uint16_t(255 - i), 7, 200});
  const std::string image = encode_png(spec);
  const std::string plugin_bytes = read_file(std::string(PLUGIN_DIR) + "/negative.plugin");
  const std::string preset_text =
      R"({"format":"plughost-run","version":1,"steps":[{"plugin":"negative.plugin","version":1,"revision":0,)"
      R"("settings":[],"rect":null,"flag":null,"args":null,"datestamp":null}]})";

  int number = 0;
  for (const SideOption& option : kOptions) {
    for (const Target target : kTargets) {
      if (!applies(option, target)) continue;
      const std::string verb = option.verb;
      SCOPED_TRACE(verb + " " + option.option + " on " + name_of(target));
      // Each row in a folder of its own, with every file of a run in it.
      const std::string row = path("row" + std::to_string(++number));
      fs::create_directories(row + "/bo");
      const std::string in = row + "/in.png";
      const std::string plugin = row + "/negative.plugin";
      const std::string preset = row + "/preset.json";
      const std::string list = row + "/list.txt";
      const std::string out = verb == "batch" ? row + "/bo/in.png" : row + "/out.png";
      write_file(in, image);
      write_file(plugin, plugin_bytes);
      write_file(preset, preset_text);
      write_file(list, in + "\n");
      write_file(out, "precious");
      ASSERT_EQ(link(in.c_str(), (row + "/hard.png").c_str()), 0);
      ASSERT_EQ(symlink("in.png", (row + "/link.png").c_str()), 0);
      write_file(row + "/protected.txt", "kept");
      ASSERT_EQ(chmod((row + "/protected.txt").c_str(), 0444), 0);

      std::string file;  // what the option names
      std::string refusal;
      switch (target) {
        case Target::Fresh:
          file = row + "/side.txt";
          break;
        case Target::Input:
          file = in;
          refusal = "is the same file as the input " + in;
          break;
        case Target::Output:
          file = out;
          refusal = "is the same file as the output " + out;
          break;
        case Target::HardLink:
          file = row + "/hard.png";
          refusal = "is the same file as the input " + in;
          break;
        case Target::SymLink:
          file = row + "/link.png";
          refusal = "is the same file as the input " + in;
          break;
        case Target::Plugin:
          file = plugin;
          refusal = "is the same file as the plug-in " + plugin;
          break;
        case Target::Preset:
          file = preset;
          refusal = "is the same file as the preset " + preset;
          break;
        case Target::FromList:
          file = list;
          refusal = "is the same file as the input list " + list;
          break;
        case Target::StdoutImage:
          file = "-";
          refusal = "is the same file as the output -";
          break;
        case Target::ReadOnly:
          file = row + "/protected.txt";
          refusal = std::string("write-protected (mode 0444)") + option.protected_hint;
          break;
      }

      std::vector<std::string> args;
      if (verb == "apply") {
        const std::string output = target == Target::StdoutImage ? "-" : out;
        args = target == Target::Preset ? std::vector<std::string>{"apply", "--preset", preset, in, output}
                                        : std::vector<std::string>{"apply", plugin, in, output};
        if (target == Target::StdoutImage) args.insert(args.end(), {"--format", "png"});
      } else if (verb == "batch") {
        args = target == Target::Preset ? std::vector<std::string>{"batch", "--preset", preset}
                                        : std::vector<std::string>{"batch", plugin};
        args.insert(args.end(), {"--output-dir", row + "/bo"});
        args.push_back(target == Target::FromList ? "--from" : in);
        if (target == Target::FromList) args.push_back(list);
      } else {
        args = {"check", plugin};
      }
      if (verb != "check") args.push_back("-q");
      args.insert(args.end(), {option.option, file});

      const std::string before = file == "-" ? "" : read_file(file);
      const Outcome run = plughost(args);
      if (target == Target::Fresh) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(read_file(file).empty());
        continue;
      }
      EXPECT_EQ(run.status, target == Target::ReadOnly ? 1 : 2);
      EXPECT_EQ(run.err, "plughost: error: " + std::string(option.option) + " " + file + ": " + refusal + "\n");
      EXPECT_EQ(run.out, "");
      if (file != "-") {
        EXPECT_EQ(read_file(file), before);
      }
      EXPECT_EQ(read_file(in), image);
      EXPECT_EQ(read_file(out), "precious");
      EXPECT_EQ(read_file(plugin), plugin_bytes);
      EXPECT_EQ(read_file(preset), preset_text);
      EXPECT_EQ(read_file(list), in + "\n");
    }
  }
}

}  // namespace
}  // namespace host_test
