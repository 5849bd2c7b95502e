#include "host/serve/studio.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <utility>

#include "host/errors.h"
#include "platform/host.h"

namespace plughost::serve {

namespace {

constexpr std::string_view kSuffix = ".plugin";

// Runs `work`, turning the host's failures into the status a page is given:
// a value the gadget cannot take is the request's fault (400); a file or a
// plug-in that cannot be used is the request's too, but well formed (422).
template <class Work>
auto guarded(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const StudioError&) {
    throw;
  } catch (const UsageError& error) {
    throw StudioError(400, error.what());
  } catch (const ImageError& error) {
    throw StudioError(422, error.what());
  } catch (const WorkError& error) {
    throw StudioError(422, error.what());
  }
}

// When a plug-in file changes, its entry of the list is read again.
std::pair<int64_t, int64_t> file_stamp(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return {-1, -1};
  return {int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec, int64_t(info.st_size)};
}

std::string short_name(const std::string& file) {
  if (file.size() > kSuffix.size() && file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    return file.substr(0, file.size() - kSuffix.size());
  }
  return file;
}

// The last part of a name a browser sent, printable, never empty: it is only
// ever shown, never opened.
std::string upload_name(const std::string& sent) {
  const size_t slash = sent.find_last_of("/\\");
  std::string name = slash == std::string::npos ? sent : sent.substr(slash + 1);
  name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
             name.end());
  if (name.size() > 120) name.resize(120);
  return name.empty() || name == "." || name == ".." ? "upload" : name;
}

// A name safe as a file name anywhere: letters, digits, '.', '-' and '_'.
std::string plain_name(const std::string& name) {
  std::string out;
  for (char c : name) {
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
    out += plain ? c : '_';
  }
  while (!out.empty() && out.front() == '.') out.erase(out.begin());
  return out.empty() ? "image" : out;
}

std::string stem_of(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base;
}

std::string rect_text(const PixelRect& rect) {
  return std::to_string(rect.left) + "," + std::to_string(rect.top) + "," + std::to_string(rect.right) + "," +
         std::to_string(rect.bottom);
}

Raster raster_of(const HostImage& image) {
  Raster out;
  out.width = image.width;
  out.height = image.height;
  const size_t bytes = size_t(image.width) * size_t(image.height) * kPixelBytes;
  out.argb.assign(image.pixels, image.pixels + bytes);
  return out;
}

}  // namespace

std::string shell_word(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("_-+.,/:=@%").find(c) != std::string_view::npos;
  });
  if (plain) return word;
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Studio::Studio(StudioConfig config) : config_(std::move(config)) { platform::set_clock(config_.clock); }

// What the platform reports about the last plug-in is left to whoever
// looks after the studio has gone (a test).
Studio::~Studio() {
  const std::lock_guard<std::mutex> lock(mutex_);
  close_plugin();
}

void Studio::report_platform() {
  std::vector<std::string> lines;
  for (const std::string& line : platform::errors()) lines.push_back("platform: " + line);
  platform::clear_errors();
  for (const platform::LeakReport& leak : platform::leak_reports()) {
    lines.push_back(leak.library + " left " + std::to_string(leak.blocks) + " blocks (" +
                    std::to_string(leak.bytes) + " bytes) and " + std::to_string(leak.objects) + " objects");
  }
  platform::clear_leak_reports();
  for (std::string& line : lines) {
    std::cerr << "plughost: warning: " << line << "\n";
    warnings_.push_back(std::move(line));
  }
}

std::vector<std::string> Studio::warnings() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return warnings_;
}

// ---------------------------------------------------------------------------
// The image

void Studio::set_image(Raster image, const std::string& name) {
  Raster preview = fit_within(image, config_.preview_side);
  std::string png = guarded([&] { return encode_png_data(preview.argb.data(), preview.width, preview.height); });
  const std::lock_guard<std::mutex> lock(mutex_);
  image_ = std::move(image);
  preview_ = std::move(preview);
  before_png_ = std::move(png);
  image_name_ = name;
  ++image_revision_;
  after_ = Raster{};
  after_png_.clear();
  result_png_.clear();
}

Json Studio::upload(const std::string& file_name, std::string_view bytes) {
  const std::string name = upload_name(file_name);
  set_image(guarded([&] { return decode_picture(name, bytes, config_.max_pixels); }), name);
  return state();
}

// ---------------------------------------------------------------------------
// The plug-ins

Json Studio::describe(const PluginFile& file) {
  Json entry;
  try {
    SessionConfig config;
    config.plugin_dirs = config_.plugin_dirs;
    config.gauge = false;
    const Session session(file.path, std::move(config));
    const Library* library = session.library();
    entry = {{"name", session.name()},
             {"file", file.file},
             {"version", library->lib_Version},
             {"revision", library->lib_Revision},
             {"id", session.id_string()},
             {"process", form_word(session.forms().process)}};
  } catch (const WorkError& error) {
    entry = {{"name", file.file}, {"file", file.file}, {"error", error.what()}};
  }
  return entry;
}

Json Studio::plugins() {
  const std::lock_guard<std::mutex> lock(mutex_);
  Json list = Json::array();
  for (const PluginFile& file : find_plugin_files(config_.plugin_dirs)) {
    Listed& listed = listed_[file.path];
    const auto stamp = file_stamp(file.path);
    // The open plug-in is described by its session: opening it a second
    // time would only count one more opener of the same library.
    if (session_ != nullptr && file.path == session_path_) {
      Json entry = plugin_json();
      entry.erase("panel");
      listed = {stamp, std::move(entry)};
    } else if (listed.stamp != stamp || listed.entry.is_null()) {
      listed = {stamp, describe(file)};
    }
    list.push_back(listed.entry);
  }
  report_platform();
  return {{"plugins", list}};
}

void Studio::close_plugin() {
  session_.reset();
  session_path_.clear();
  session_file_.clear();
  steps_.clear();
  after_ = Raster{};
  after_png_.clear();
  result_png_.clear();
}

void Studio::open_path(const std::string& path) {
  close_plugin();
  feed_.restart();
  SessionConfig config;
  config.plugin_dirs = config_.plugin_dirs;
  config.debug_to_stderr = config_.verbose;
  config.debug_listener = [this](char c) { debug_ += c; };
  config.gauge_listener = [this](Tag attribute, IPTR value) { feed_.set(attribute, value); };
  auto session = std::make_unique<Session>(path, std::move(config));
  session->create_panel();
  session_ = std::move(session);
  session_path_ = path;
  session_file_ = path.substr(path.find_last_of('/') + 1);
}

Json Studio::open(const std::string& plugin) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Only a plug-in of the list is opened: no name from a request is a path.
  std::string path;
  for (const PluginFile& file : find_plugin_files(config_.plugin_dirs)) {
    if (file.file == plugin || short_name(file.file) == plugin) path = file.path;
  }
  if (path.empty()) throw StudioError(404, "no plug-in named '" + plugin + "'");
  guarded([&] { open_path(path); });
  Json out = state_locked();
  report_platform();
  return out;
}

Json Studio::reset() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (session_ == nullptr) throw StudioError(409, "no plug-in is open");
  const std::string path = session_path_;
  guarded([&] { open_path(path); });
  Json out = state_locked();
  report_platform();
  return out;
}

// ---------------------------------------------------------------------------
// Acting on the panel

Studio::Step Studio::step_for(const PanelNode& gadget, const UserAction& action) const {
  Step step;
  // The label names the gadget when it names it alone; else its slot does.
  const bool named = !gadget.name.empty() && gadget.name.find('=') == std::string::npos && [&] {
    try {
      return &find_gadget(session_->panel(), gadget.name) == &gadget;
    } catch (const UsageError&) {
      return false;
    }
  }();
  step.name = named ? gadget.name : "slot:" + std::to_string(gadget.slot);
  switch (gadget.kind) {
    case NodeKind::Slider: step.value = std::to_string(static_cast<int32_t>(action.value)); break;
    case NodeKind::CheckMark: step.value = action.value != 0 ? "on" : "off"; break;
    case NodeKind::Radio:
    case NodeKind::Cycle: {
      // The entry's text, unless another entry would answer to it first.
      const size_t index = static_cast<size_t>(action.value);
      step.value = std::to_string(index);
      if (index < gadget.entries.size()) {
        try {
          if (plan_action(gadget, gadget.entries[index]).value == action.value) step.value = gadget.entries[index];
        } catch (const UsageError&) {
        }
      }
      break;
    }
    default: step.value = action.text; break;
  }
  return step;
}

Json Studio::act(const std::string& gadget_name, const std::string& value, bool confirm) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (session_ == nullptr) throw StudioError(409, "no plug-in is open");
  const long before = session_->options_changed() + session_->selected_signals();
  guarded([&] {
    try {
      const PanelNode& gadget = find_gadget(session_->panel(), gadget_name);
      UserAction action = plan_action(gadget, value);
      action.confirm = confirm;
      Step step = step_for(gadget, action);
      session_->act(gadget, action);
      // Steps on one gadget in a row are one step: only the last counts.
      if (!steps_.empty() && steps_.back().name == step.name) steps_.pop_back();
      steps_.push_back(std::move(step));
    } catch (const UsageError& error) {
      throw UsageError(gadget_name + ": " + error.what());
    }
  });
  Json out = state_locked();
  out["notified"] = session_->options_changed() + session_->selected_signals() > before;
  report_platform();
  return out;
}

// ---------------------------------------------------------------------------
// Runs

PixelRect Studio::checked_rect(const RunSettings& settings) const {
  if (!settings.rect) return image_.whole();
  const PixelRect& rect = *settings.rect;
  if (rect.right < rect.left || rect.bottom < rect.top) {
    throw StudioError(400, "the rectangle " + rect_text(rect) + " has its right or bottom before its left or top");
  }
  if (rect.left < 0 || rect.top < 0 || rect.right > image_.width || rect.bottom > image_.height) {
    throw StudioError(400, "the rectangle " + rect_text(rect) + " lies outside the " + std::to_string(image_.width) +
                               " x " + std::to_string(image_.height) + " image");
  }
  return rect;
}

ProcessArgs Studio::checked_args(const RunSettings& settings) const {
  ProcessArgs args;
  args.args = settings.args;
  args.flag = settings.flag.value_or(1);
  guarded([&] { session_->check_args(args, settings.flag.has_value()); });
  return args;
}

Json Studio::run(bool full, const RunSettings& settings) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (session_ == nullptr) throw StudioError(409, "no plug-in is open");
  if (image_.empty()) throw StudioError(409, "no image");
  const PixelRect rect = checked_rect(settings);
  const ProcessArgs args = checked_args(settings);
  // The preview and the full image take the same road; only the source and
  // the rectangle's scale differ.
  const Raster& source = full ? image_ : preview_;
  const PixelRect used = scale_rect(rect, image_.width, image_.height, source.width, source.height);
  guarded([&] {
    HostPicture picture;
    picture.assign(source.width, source.height, source.argb.data());
    feed_.begin_run(full ? "apply" : "preview");
    try {
      session_->process(picture, used, args);
    } catch (...) {
      feed_.end_run();
      throw;
    }
    feed_.end_run();
    after_ = raster_of(picture.record());
  });
  after_png_ = guarded(
      [&] { return encode_png_data(after_.argb.data(), after_.width, after_.height, &image_.metadata, &image_.stored); });
  after_full_ = full;
  ++after_revision_;
  if (full) result_png_ = after_png_;
  Json out = state_locked();
  report_platform();
  return out;
}

std::string Studio::output_name() const {
  return plain_name(stem_of(image_name_) + "-" + short_name(session_file_) + ".png");
}

Json Studio::command(const RunSettings& settings) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (session_ == nullptr) throw StudioError(409, "no plug-in is open");
  const PixelRect rect = checked_rect(settings);
  checked_args(settings);
  // A word that starts with '-' would be read as an option: a file name is
  // given as ./NAME, an option's value as --option=VALUE.
  const auto file_word = [](const std::string& name) { return name.rfind('-', 0) == 0 ? "./" + name : name; };
  std::vector<std::string> words = {"plughost", "apply", short_name(session_file_), file_word(image_name_),
                                    file_word(output_name())};
  const auto option = [&words](const std::string& name, const std::string& value) {
    if (value.rfind('-', 0) == 0) {
      words.push_back(name + "=" + value);
    } else {
      words.insert(words.end(), {name, value});
    }
  };
  for (const Step& step : steps_) option("--set", step.name + "=" + step.value);
  if (settings.rect) option("--rect", rect_text(rect));
  if (settings.args) option("--args", *settings.args);
  if (settings.flag) option("--flag", std::to_string(*settings.flag));
  // The clock is held still while the page runs, so that random filters give
  // the preview's pattern again.
  const struct DateStamp& clock = config_.clock;
  words.insert(words.end(), {"--datestamp", std::to_string(clock.ds_Days) + ":" + std::to_string(clock.ds_Minute) +
                                                ":" + std::to_string(clock.ds_Tick)});
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + shell_word(word);
  return {{"command", line}};
}

std::optional<Picture> Studio::picture(std::string_view which) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::string* png = which == "before" ? &before_png_
                           : which == "after" ? &after_png_
                           : which == "result" ? &result_png_
                                               : nullptr;
  if (png == nullptr || png->empty()) return std::nullopt;
  const std::string name = which == "before" ? plain_name(stem_of(image_name_) + ".png") : output_name();
  return Picture{*png, name};
}

// ---------------------------------------------------------------------------
// State

Json Studio::plugin_json() const {
  const Library* library = session_->library();
  return {{"name", session_->name()},
          {"file", session_file_},
          {"version", library->lib_Version},
          {"revision", library->lib_Revision},
          {"id", session_->id_string()},
          {"process", form_word(session_->forms().process)},
          {"panel", to_json(session_->panel())}};
}

Json Studio::state_locked() {
  Json out;
  out["image"] = image_.empty() ? Json()
                                : Json{{"name", image_name_},
                                       {"width", image_.width},
                                       {"height", image_.height},
                                       {"preview", {{"width", preview_.width}, {"height", preview_.height}}},
                                       {"revision", image_revision_}};
  out["plugin"] = session_ != nullptr ? plugin_json() : Json();
  out["after"] = after_.empty() ? Json()
                                : Json{{"revision", after_revision_},
                                       {"width", after_.width},
                                       {"height", after_.height},
                                       {"full", after_full_}};
  out["result"] = !result_png_.empty();
  out["gauge"] = to_json(feed_.latest());
  out["debug"] = std::exchange(debug_, std::string());
  return out;
}

Json Studio::state() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return state_locked();
}

}  // namespace plughost::serve
