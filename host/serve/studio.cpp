#include "host/serve/studio.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <utility>

#include "host/errors.h"
#include "platform/host.h"
#include "platform/mui.h"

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

// The pixels of a shared image as a raster of the page's.
Raster raster_of(const worker::SharedImage& image) {
  Raster out;
  out.width = image.width();
  out.height = image.height();
  out.argb.assign(image.data(), image.data() + image.bytes());
  return out;
}

// ---------------------------------------------------------------------------
// The worker's side: the open plug-in and what a page does with it. This
// runs in the worker process only.

// What the platform reported (misuse, leaks) since it was last asked, one
// line each.
Json platform_reports() {
  Json lines = Json::array();
  for (const std::string& line : platform::errors()) lines.push_back("platform: " + line);
  platform::clear_errors();
  for (const platform::LeakReport& leak : platform::leak_reports()) {
    lines.push_back(leak.library + " left " + std::to_string(leak.blocks) + " blocks (" + std::to_string(leak.bytes) +
                    " bytes) and " + std::to_string(leak.objects) + " objects");
  }
  platform::clear_leak_reports();
  return lines;
}

Json plugin_json(const Session& session, const std::string& file, bool with_panel) {
  const Library* library = session.library();
  Json out = {{"name", session.name()},          {"file", file},
              {"version", library->lib_Version}, {"revision", library->lib_Revision},
              {"id", session.id_string()},       {"process", form_word(session.forms().process)}};
  if (with_panel) out["panel"] = to_json(session.panel());
  return out;
}

// One user action as `--set` repeats it: the label names the gadget when it
// names it alone, else its slot does.
Json step_for(const PanelNode& panel, const PanelNode& gadget, const UserAction& action) {
  const bool named = !gadget.name.empty() && gadget.name.find('=') == std::string::npos && [&] {
    try {
      return &find_gadget(panel, gadget.name) == &gadget;
    } catch (const UsageError&) {
      return false;
    }
  }();
  std::string value;
  switch (gadget.kind) {
    case NodeKind::Slider:
      value = std::to_string(static_cast<int32_t>(action.value));
      break;
    case NodeKind::CheckMark:
      value = action.value != 0 ? "on" : "off";
      break;
    case NodeKind::Radio:
    case NodeKind::Cycle: {
      // The entry's text, unless another entry would answer to it first.
      const size_t index = static_cast<size_t>(action.value);
      value = std::to_string(index);
      if (index < gadget.entries.size()) {
        try {
          if (plan_action(gadget, gadget.entries[index]).value == action.value) value = gadget.entries[index];
        } catch (const UsageError&) {
        }
      }
      break;
    }
    default:
      value = action.text;
      break;
  }
  return {{"name", named ? gadget.name : "slot:" + std::to_string(gadget.slot)}, {"value", value}};
}

struct PluginHost {
  std::unique_ptr<Session> session;
  std::string file;
  worker::Context* context = nullptr;  // the request under way
  std::string debug;
};

Session& open_session(PluginHost& host) {
  if (host.session == nullptr) throw WorkError("no plug-in is open");
  return *host.session;
}

Json serve_open(PluginHost& host, const StudioConfig& config, const std::string& path) {
  host.session.reset();
  SessionConfig session_config;
  session_config.plugin_dirs = config.plugin_dirs;
  session_config.debug_to_stderr = config.verbose;
  session_config.debug_listener = [&host](char c) { host.debug += c; };
  session_config.gauge_listener = [&host](Tag attribute, IPTR value) {
    if (host.context == nullptr) return;
    if (attribute == MUIA_Gauge_Current) {
      host.context->event({{"gauge", "current"}, {"value", static_cast<int32_t>(static_cast<uint32_t>(value))}});
    } else if (attribute == MUIA_Gauge_InfoText) {
      // The text is the plug-in's constant: copied now, while it is surely there.
      const char* text = reinterpret_cast<const char*>(value);
      host.context->event({{"gauge", "text"}, {"text", text != nullptr ? text : ""}});
    }
  };
  auto session = std::make_unique<Session>(path, std::move(session_config));
  session->create_panel();
  host.session = std::move(session);
  host.file = path.substr(path.find_last_of('/') + 1);
  return plugin_json(*host.session, host.file, true);
}

Json serve_act(PluginHost& host, const Json& request) {
  Session& session = open_session(host);
  const std::string gadget_name = request.value("gadget", "");
  const long before = session.options_changed() + session.selected_signals();
  Json step;
  try {
    const PanelNode& gadget = find_gadget(session.panel(), gadget_name);
    UserAction action = plan_action(gadget, request.value("value", ""));
    action.confirm = request.value("confirm", false);
    step = step_for(session.panel(), gadget, action);
    session.act(gadget, action);
  } catch (const UsageError& error) {
    throw UsageError(gadget_name + ": " + error.what());
  }
  return {{"plugin", plugin_json(session, host.file, true)},
          {"notified", session.options_changed() + session.selected_signals() > before},
          {"step", step}};
}

Json serve_run(PluginHost& host, const Json& request, worker::Context& context) {
  Session& session = open_session(host);
  worker::SharedImage* image = context.image();
  if (image == nullptr) throw WorkError("no image was sent");
  HostPicture picture;
  picture.assign(image->width(), image->height(), image->data());
  const Json& r = request["rect"];
  const PixelRect rect{r[0].get<int32_t>(), r[1].get<int32_t>(), r[2].get<int32_t>(), r[3].get<int32_t>()};
  ProcessArgs args;
  if (request.contains("args")) args.args = request["args"].get<std::string>();
  args.flag = request.value("flag", LONG{1});
  session.process(picture, rect, args);
  const HostImage& result = picture.record();
  const size_t bytes = size_t(result.width) * size_t(result.height) * kPixelBytes;
  if (result.width == image->width() && result.height == image->height()) {
    std::memcpy(image->data(), result.pixels, bytes);
  } else {
    worker::SharedImage resized = worker::SharedImage::create(result.width, result.height);
    std::memcpy(resized.data(), result.pixels, bytes);
    context.reply_image(std::move(resized));
  }
  return {{"width", result.width}, {"height", result.height}};
}

// The worker's handler: one request, then what the platform reported and
// the debug output, sent ahead of the answer.
worker::Worker::Handler plugin_host(const StudioConfig& config) {
  auto host = std::make_shared<PluginHost>();
  return [host, config](const Json& request, worker::Context& context) -> Json {
    host->context = &context;
    auto send_reports = [&] {
      Json lines = platform_reports();
      if (!lines.empty() || !host->debug.empty()) {
        context.event({{"warnings", std::move(lines)}, {"debug", std::exchange(host->debug, std::string())}});
      }
      host->context = nullptr;
    };
    try {
      const std::string op = request.value("op", "");
      Json answer;
      if (op == "open") {
        answer = serve_open(*host, config, request.value("path", ""));
      } else if (op == "act") {
        answer = serve_act(*host, request);
      } else if (op == "run") {
        answer = serve_run(*host, request, context);
      } else if (op == "describe") {
        const std::string path = request.value("path", "");
        SessionConfig session_config;
        session_config.plugin_dirs = config.plugin_dirs;
        session_config.gauge = false;
        const Session session(path, std::move(session_config));
        answer = plugin_json(session, path.substr(path.find_last_of('/') + 1), false);
      } else if (op == "close") {
        host->session.reset();
      } else {
        throw WorkError("unknown request '" + op + "'");
      }
      send_reports();
      return answer;
    } catch (...) {
      send_reports();
      throw;
    }
  };
}

}  // namespace

std::string shell_word(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("_-+.,/:=@%").find(c) != std::string_view::npos;
  });
  if (plain) return word;
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Studio::Studio(StudioConfig config) : config_(std::move(config)) {
  platform::set_clock(config_.clock);
  spawner_ = std::make_unique<worker::Spawner>(plugin_host(config_));
}

// The open plug-in is closed in its worker, so that what it leaves behind is
// reported.
Studio::~Studio() {
  const std::lock_guard<std::mutex> lock(mutex_);
  close_plugin();
}

void Studio::report_platform(const Json& lines) {
  if (!lines.is_array()) return;
  for (const Json& line : lines) {
    const std::string text = line.is_string() ? line.get<std::string>() : line.dump();
    std::cerr << "plughost: warning: " << text << "\n";
    warnings_.push_back(text);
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

// Each plug-in of the list is opened in a worker process of its own.
Json Studio::describe(const PluginFile& file) {
  try {
    worker::Worker describer(*spawner_);
    const auto on_event = [this](const Json& event) {
      if (event.contains("warnings")) report_platform(event["warnings"]);
    };
    return describer.call(file.file, {{"op", "describe"}, {"path", file.path}}, nullptr, on_event).value;
  } catch (const WorkError& error) {
    return {{"name", file.file}, {"file", file.file}, {"error", error.what()}};
  }
}

Json Studio::plugins() {
  const std::lock_guard<std::mutex> lock(mutex_);
  Json list = Json::array();
  for (const PluginFile& file : find_plugin_files(config_.plugin_dirs)) {
    Listed& listed = listed_[file.path];
    const auto stamp = file_stamp(file.path);
    // The open plug-in is described by its worker: opening it a second
    // time would only count one more opener of the same library.
    if (worker_ != nullptr && file.path == session_path_) {
      Json entry = plugin_;
      entry.erase("panel");
      listed = {stamp, std::move(entry)};
    } else if (listed.stamp != stamp || listed.entry.is_null()) {
      listed = {stamp, describe(file)};
    }
    list.push_back(listed.entry);
  }
  return {{"plugins", list}};
}

void Studio::close_plugin() {
  if (worker_ != nullptr && worker_->running()) {
    try {
      ask({{"op", "close"}});
    } catch (const StudioError&) {
    }
  }
  worker_.reset();
  plugin_ = Json();
  forms_ = VectorForms{};
  session_path_.clear();
  session_file_.clear();
  steps_.clear();
  after_ = Raster{};
  after_png_.clear();
  result_png_.clear();
}

worker::Answer Studio::ask(const Json& request, const worker::SharedImage* image) {
  if (worker_ == nullptr) throw StudioError(409, "no plug-in is open");
  const auto on_event = [this](const Json& event) {
    const std::string gauge = event.value("gauge", "");
    if (gauge == "current") feed_.set(MUIA_Gauge_Current, static_cast<uint32_t>(event.value("value", 0)));
    if (gauge == "text") {
      const std::string text = event.value("text", "");
      feed_.set(MUIA_Gauge_InfoText, reinterpret_cast<IPTR>(text.c_str()));
    }
    if (event.contains("warnings")) report_platform(event["warnings"]);
    if (event.contains("debug") && event["debug"].is_string()) debug_ += event["debug"].get<std::string>();
  };
  return guarded([&] {
    try {
      return worker_->call(session_file_, request, image, on_event);
    } catch (const worker::Died& died) {
      // The plug-in went with its worker; the page opens it again.
      worker_.reset();
      close_plugin();
      throw StudioError(422, died.what());
    }
  });
}

// A fresh worker for every plug-in opened: it starts from the host's state of
// the moment (clock, faults), and nothing of the last plug-in is left in it.
void Studio::open_path(const std::string& path) {
  close_plugin();
  feed_.restart();
  worker_ = std::make_unique<worker::Worker>(*spawner_);
  session_path_ = path;
  session_file_ = path.substr(path.find_last_of('/') + 1);
  try {
    plugin_ = ask({{"op", "open"}, {"path", path}}).value;
  } catch (...) {
    close_plugin();
    throw;
  }
  forms_ = vector_forms(plugin_.value("name", ""));
}

Json Studio::open(const std::string& plugin) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Only a plug-in of the list is opened: no name from a request is a path.
  std::string path;
  for (const PluginFile& file : find_plugin_files(config_.plugin_dirs)) {
    if (file.file == plugin || short_name(file.file) == plugin) path = file.path;
  }
  if (path.empty()) throw StudioError(404, "no plug-in named '" + plugin + "'");
  open_path(path);
  return state_locked();
}

Json Studio::reset() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (worker_ == nullptr) throw StudioError(409, "no plug-in is open");
  const std::string path = session_path_;
  open_path(path);
  return state_locked();
}

// ---------------------------------------------------------------------------
// Acting on the panel

Json Studio::act(const std::string& gadget_name, const std::string& value, bool confirm) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (worker_ == nullptr) throw StudioError(409, "no plug-in is open");
  const Json answer = ask({{"op", "act"}, {"gadget", gadget_name}, {"value", value}, {"confirm", confirm}}).value;
  plugin_ = answer["plugin"];
  Step step{answer["step"].value("name", ""), answer["step"].value("value", "")};
  // Steps on one gadget in a row are one step: only the last counts.
  if (!steps_.empty() && steps_.back().name == step.name) steps_.pop_back();
  steps_.push_back(std::move(step));
  Json out = state_locked();
  out["notified"] = answer.value("notified", false);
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
  guarded([&] { check_process_args(forms_, plugin_.value("name", ""), args, settings.flag.has_value()); });
  return args;
}

Json Studio::run(bool full, const RunSettings& settings) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (worker_ == nullptr) throw StudioError(409, "no plug-in is open");
  if (image_.empty()) throw StudioError(409, "no image");
  const PixelRect rect = checked_rect(settings);
  const ProcessArgs args = checked_args(settings);
  // The preview and the full image take the same road; only the source and
  // the rectangle's scale differ.
  const Raster& source = full ? image_ : preview_;
  const PixelRect used = scale_rect(rect, image_.width, image_.height, source.width, source.height);
  // The run's memory counts within the server's budget: the image it shares
  // with the worker, the plug-in's working copy of it there, and a resized
  // result when one comes back.
  const size_t image_bytes = size_t(source.width) * size_t(source.height) * kPixelBytes;
  Charge charge(2 * image_bytes);
  worker::SharedImage pixels = guarded([&] { return worker::SharedImage::create(source.width, source.height); });
  std::memcpy(pixels.data(), source.argb.data(), pixels.bytes());
  Json request = {{"op", "run"}, {"rect", {used.left, used.top, used.right, used.bottom}}, {"flag", args.flag}};
  if (args.args) request["args"] = *args.args;
  feed_.begin_run(full ? "apply" : "preview");
  worker::Answer answer;
  try {
    answer = ask(request, &pixels);
  } catch (...) {
    feed_.end_run();
    throw;
  }
  feed_.end_run();
  if (answer.image) charge.grow_to(2 * image_bytes + answer.image.bytes());
  after_ = raster_of(answer.image ? answer.image : pixels);
  after_png_ = guarded([&] {
    return encode_png_data(after_.argb.data(), after_.width, after_.height, &image_.metadata, &image_.stored);
  });
  after_full_ = full;
  ++after_revision_;
  if (full) result_png_ = after_png_;
  return state_locked();
}

std::string Studio::output_name() const {
  return plain_name(stem_of(image_name_) + "-" + short_name(session_file_) + ".png");
}

Json Studio::command(const RunSettings& settings) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (worker_ == nullptr) throw StudioError(409, "no plug-in is open");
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
  const std::string* png = which == "before"   ? &before_png_
                           : which == "after"  ? &after_png_
                           : which == "result" ? &result_png_
                                               : nullptr;
  if (png == nullptr || png->empty()) return std::nullopt;
  const std::string name = which == "before" ? plain_name(stem_of(image_name_) + ".png") : output_name();
  return Picture{*png, name};
}

// ---------------------------------------------------------------------------
// State

Json Studio::state_locked() {
  Json out;
  out["image"] = image_.empty() ? Json()
                                : Json{{"name", image_name_},
                                       {"width", image_.width},
                                       {"height", image_.height},
                                       {"preview", {{"width", preview_.width}, {"height", preview_.height}}},
                                       {"revision", image_revision_}};
  out["plugin"] = worker_ != nullptr ? plugin_ : Json();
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
