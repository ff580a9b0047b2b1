/*
 * Holds the application state around one engine: the per-user data folder, config.json, the two
 * preset folders and the voice-component state. AppState::create clears leftover temporary files,
 * loads the presets, and builds the engine with default hooks wherever none are given, then wraps
 * it with its event bus in SharedEngine. load_app_config reads config.json, migrates old ppm
 * signs, moves corrupt files aside and repairs preset references; writes go through ConfigSaves,
 * whose tickets keep an older save from replacing a newer one. Preset save, delete and import run
 * under presets.mutex, write files atomically, reload both folders into the slot and the engine,
 * and then send PresetsChanged.
 */
#include "zyr-app-core/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "platform/fs/atomic.hpp"
#include "platform/fs/regular.hpp"
#include "platform/http/url.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/utf8.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "zyr-app-core/reads.hpp"
#include "zyr-engine/decode.hpp"
#include "zyr-engine/recording/iqrec.hpp"
#include "zyr-engine/open_input.hpp"
#include "zyr-engine/preset/file.hpp"
#include "zyr-engine/preset/load.hpp"

namespace zyr::app_core::state {

namespace fs = std::filesystem;
using engine::IoError;

namespace {

constexpr std::string_view kStandardLocked = "標準プリセットは変更できません";
constexpr std::string_view kBadId = "ID（ファイル名）は小文字の英数字、-、_ で指定してください";

std::string not_found(std::string_view id) { return fmt::format("プリセットが見つかりません: {}", id); }

// Wraps a raw errno value as an IoError whose text is the system's message for that code.
IoError os_error(int err) {
  const std::error_code code(err, std::system_category());
  return IoError{code, code.message()};
}

std::string reason_of(const std::error_code& ec) { return ec.message(); }

// A linear search by id. It returns a pointer into list, which stays valid only while that list is
// unchanged, or nullptr when no preset has the id.
const engine::Preset* find_preset(const engine::PresetList& list, std::string_view id) {
  for (const auto& p : list.presets) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Replaces only the last extension, so config.json with "json.bak" gives config.json.bak.
fs::path companion(const fs::path& path, std::string_view extension) {
  fs::path p = path;
  p.replace_extension(extension);
  return p;
}

// Old files stored every ppm with the opposite sign.
void migrate_ppm(json::Value& root) {
  // Only a radios array is looked at, and within it only objects whose ppm is a number; anything
  // else is left for the deserializer to judge.
  auto radios = root.find("radios");
  if (radios == root.end() || !radios->is_array()) return;
  for (auto& radio : *radios) {
    if (!radio.is_object()) continue;
    auto ppm = radio.find("ppm");
    if (ppm == radio.end() || !ppm->is_number()) continue;
    const double v = ppm->get<double>();
    // Zero is skipped so that it does not turn into -0.0.
    if (v == 0.0) continue;
    *ppm = -v;
  }
}

bool contains_channel(const engine::Preset& preset, std::string_view id) {
  return std::any_of(preset.channels.begin(), preset.channels.end(),
                     [&](const engine::Channel& c) { return c.id == id; });
}

// For each radio without a preset, picks a standard preset that holds every monitored channel,
// preferring one whose center_hz equals the radio's. The first match is used only when the radio
// monitors something, because an empty monitored list matches every preset. Example: monitored
// {a}, with P1 holding a at another center and P2 holding a at the radio's center, gives P2;
// without P2, it gives P1.
void repair_preset_refs(engine::AppConfig& config, const engine::PresetList& list) {
  for (auto& radio : config.radios) {
    if (radio.preset) continue;
    const engine::Preset* first = nullptr;
    const engine::Preset* chosen = nullptr;
    for (const auto& p : list.presets) {
      if (p.origin != engine::PresetOrigin::Standard) continue;
      const bool all = std::all_of(radio.monitored.begin(), radio.monitored.end(),
                                   [&](const std::string& id) { return contains_channel(p, id); });
      if (!all) continue;
      if (!first) first = &p;
      if (p.center_hz == radio.center_hz) {
        chosen = &p;
        break;
      }
    }
    if (!chosen && !radio.monitored.empty()) chosen = first;
    if (chosen) radio.preset = chosen->id;
  }
  // This second pass also covers radios whose preset came from the file. Monitored ids that the
  // preset does not contain are dropped, and a preset id missing from the list leaves monitored
  // untouched.
  for (auto& radio : config.radios) {
    if (!radio.preset) continue;
    const engine::Preset* p = find_preset(list, *radio.preset);
    if (!p) continue;
    std::erase_if(radio.monitored, [&](const std::string& id) { return !contains_channel(*p, id); });
  }
}

std::vector<std::string> join_taken(const engine::PresetList& list) {
  std::vector<std::string> taken;
  for (const auto& p : list.presets) taken.push_back(p.id);
  for (const auto& s : list.skipped) {
    std::string f = s.file;
    if (f.size() >= 5 && f.compare(f.size() - 5, 5, ".toml") == 0) f.resize(f.size() - 5);
    taken.push_back(std::move(f));
  }
  return taken;
}

// Views the text's bytes without copying, so the span is valid only while the text's storage
// lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// ---- per-user data folder ---------------------------------------------------------------------

fs::path user_data_dir(std::string_view identifier) {
  // XDG_DATA_HOME is used only when it is set, non-empty and absolute; otherwise the path is
  // HOME/.local/share. With HOME unset, the result is the relative path .local/share/identifier.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  fs::path base = home ? fs::path(home) : fs::path();
  return base / ".local" / "share" / identifier;
}

// Creates each missing component with mode 0700, so every folder made here is private, while
// existing folders keep their mode. An empty path does nothing.
std::error_code create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    // The root name and the root directory are never created, since mkdir on them could only fail.
    if (part == so_far.root_name() || part == so_far.root_directory()) continue;
    if (::mkdir(so_far.c_str(), 0700) == 0) continue;
    const int err = errno;
    // EEXIST counts as success only when the entry is a directory, following links. A
    // non-directory in the way gives ENOTDIR.
    if (err == EEXIST) {
      std::error_code ec;
      if (fs::is_directory(so_far, ec)) continue;
      return std::error_code(ENOTDIR, std::system_category());
    }
    return std::error_code(err, std::system_category());
  }
  return {};
}

// ---- small records ------------------------------------------------------------------------------

std::string_view AppEvent::kind() const {
  // The names follow the order of the variant's alternatives. Index 2, and any index past it,
  // reports voice_component_changed.
  switch (value.index()) {
    case 0:
      return "config_changed";
    case 1:
      return "presets_changed";
    default:
      return "voice_component_changed";
  }
}

// Index 0 is the exists refusal, and every other alternative reports invalid.
std::string_view ImportRefusal::code() const { return value.index() == 0 ? "exists" : "invalid"; }

SharedEngine::SharedEngine(std::unique_ptr<engine::Engine> engine, engine::EventSender bus)
    : engine_(std::move(engine)), bus_(std::move(bus)) {}

// Releases the engine before the bus sender, in that fixed order, whatever order the members are
// declared in.
SharedEngine::~SharedEngine() {
  engine_.reset();
  bus_.reset();
}

// ---- preset ids -----------------------------------------------------------------------------------

std::string next_user_preset_id(std::string_view label, const std::vector<std::string>& taken) {
  // Keeps only ASCII letters, lower-cased, and digits; everything else is dropped, including '-'
  // and non-ASCII bytes. Example: the label "FM Band 2" gives user-fmband2; if that is taken,
  // user-fmband2-2, then -3 and so on.
  std::string kept;
  for (const char c : label) {
    if (c >= 'A' && c <= 'Z') {
      kept.push_back(char(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      kept.push_back(c);
    }
  }
  const std::string base = kept.empty() ? std::string("user-preset") : "user-" + kept;
  const auto is_taken = [&](const std::string& id) { return std::find(taken.begin(), taken.end(), id) != taken.end(); };
  if (!is_taken(base)) return base;
  // Counts up from 2 with no upper bound, and stops at the first free id, which must exist because
  // taken is finite.
  for (std::size_t n = 2;; ++n) {
    std::string id = fmt::format("{}-{}", base, n);
    if (!is_taken(id)) return id;
  }
}

// Derives the import id from the file's name: the lower-cased stem, keeping only a-z, 0-9, '-' and
// '_'. Example: C:\dir\My_Air.TOML gives my_air. Empty and "." components are skipped, so a
// trailing separator does not hide the name.
std::string import_preset_id(std::string_view file_name, const std::vector<engine::Preset>& presets) {
  // The last component that names something, both separators alike.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= file_name.size(); ++i) {
    if (i == file_name.size() || file_name[i] == '/' || file_name[i] == '\\') {
      const std::string_view part = file_name.substr(start, i - start);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = i + 1;
    }
  }
  std::string_view stem;
  // A trailing .. names no file, so no stem is taken and the id falls back to user-preset.
  if (!parts.empty() && parts.back() != "..") {
    const std::string_view last = parts.back();
    const std::size_t dot = last.rfind('.');
    // A dot at position 0 is not treated as an extension. So .hidden keeps its whole name as the
    // stem, and the dot is later dropped, giving hidden.
    stem = (dot == std::string_view::npos || dot == 0) ? last : last.substr(0, dot);
  }
  std::string id;
  for (const char c : stem) {
    if (c >= 'A' && c <= 'Z') {
      id.push_back(char(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      id.push_back(c);
    }
  }
  // A name with no usable characters also falls back to user-preset.
  if (id.empty()) return "user-preset";
  // A name equal to a standard preset id gets a user- prefix, so an import never lands on a
  // standard id. A clash with a user preset is left to the overwrite check in import_preset.
  for (const auto& p : presets) {
    if (p.origin == engine::PresetOrigin::Standard && p.id == id) return "user-" + id;
  }
  return id;
}

// ---- config.json -----------------------------------------------------------------------------

namespace {

// Why the file's text is no configuration (empty when it is one, which lands in `config`).
std::string decode_config_text(const std::string& bytes, engine::AppConfig& config) {
  auto parsed = json::parse(bytes);
  if (!parsed) return parsed.error().message();
  json::Value& root = *parsed;
  if (root.is_object()) {
    // When the ppm_sign marker is present, it is removed and the values are kept as they are. A
    // file without the marker has every ppm negated. config_file_text always writes the marker
    // back.
    if (root.erase("ppm_sign") == 0) migrate_ppm(root);
  }
  // On failure, config is left untouched, so the caller's defaults remain.
  auto decoded = engine::AppConfig::deserialize(root);
  if (!decoded) return std::move(decoded.error());
  config = std::move(*decoded);
  return {};
}

}  // namespace

// Never fails: any problem yields the default configuration. Only decode failures and too-large
// files are moved to .bak. A non-regular file is only logged, and a missing file or any other read
// error falls through silently to the defaults.
engine::AppConfig load_app_config(const fs::path& path, const PresetSlot& presets) {
  using Kind = zyr::fs::FileError::Kind;
  engine::AppConfig config = engine::AppConfig::default_config();
  // A pipe or a device in its place is not read at all (it could stall the start or never
  // end); a file past the limit is kept aside like a corrupt one.
  auto bytes = zyr::fs::read_regular_file(path, CONFIG_FILE_LIMIT);
  std::string failure;
  if (bytes) {
    failure = decode_config_text(*bytes, config);
  } else if (bytes.error().kind == Kind::too_large) {
    failure = bytes.error().text();
  } else if (bytes.error().kind == Kind::not_regular) {
    log::warn(LOG_TARGET, "config.json を読めないので既定の設定を使う: {}: {}", path.string(), bytes.error().text());
  }
  if (!failure.empty()) {
    log::warn(LOG_TARGET, "config.json が壊れているので .bak に退避する: {}", failure);
    std::error_code ec;
    // A failed rename is ignored, and loading goes on with the defaults.
    fs::rename(path, companion(path, "json.bak"), ec);
  }
  // Repair runs only when the presets loaded; if the slot holds an error, preset references stay
  // as the file had them.
  if (presets) repair_preset_refs(config, *presets);
  return config;
}

std::expected<std::string, std::string> config_file_text(const engine::AppConfig& config) {
  auto doc = config.serialize();
  if (!doc) return std::unexpected(std::move(doc.error()));
  (*doc)["ppm_sign"] = "librtlsdr";
  return json::write_pretty(*doc);
}

std::expected<void, IoError> save_app_config(const fs::path& path, const engine::AppConfig& config) {
  if (path.has_parent_path()) {
    // Parent folders are created private (0700) before the write.
    if (auto ec = create_private_dirs(path.parent_path())) return std::unexpected(IoError{ec, reason_of(ec)});
  }
  auto text = config_file_text(config);
  // A serialization failure is reported as invalid_argument, carrying the serializer's own text.
  if (!text) return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument), text.error()});
  // A temporary file of the save's own: saves of this process or of another cannot mix.
  return zyr::fs::write_atomic(path, *text);
}

// ---- the writers of config.json ---------------------------------------------------------------

PendingSave ConfigSaves::applied(const engine::AppConfig& config) {
  // Records a configuration the engine has applied as the one to store, and marks the stored copy
  // as following the engine. Each call takes the next ticket, which later orders the saves.
  std::lock_guard lock(order_mutex_);
  intended_ = config;
  follows_engine_ = true;
  return PendingSave{next_++, intended_};
}

PendingSave ConfigSaves::patched(const engine::AppConfig& engine_config, std::string_view id,
                                 const engine::RadioPatch& patch, bool held) {
  // A ticket is taken even when there is nothing to save: before any applied or store, there is no
  // intended config, and the resulting save does nothing. When following the engine, the engine's
  // whole config is copied. Otherwise, only when held, the patched radio's monitored and gain are
  // copied, and other differences in the engine are not stored.
  std::lock_guard lock(order_mutex_);
  const Ticket ticket = next_++;
  if (!intended_) return PendingSave{ticket, std::nullopt};
  if (follows_engine_) {
    intended_ = engine_config;
  } else if (held) {
    // The radio changes in the stored configuration as it did in the engine.
    for (auto& radio : intended_->radios) {
      if (radio.id != id) continue;
      if (patch.monitored) radio.monitored = *patch.monitored;
      if (patch.gain) radio.gain = *patch.gain;
      break;
    }
  }
  return PendingSave{ticket, intended_};
}

// A PendingSave without a config returns unchanged before the hook or any lock. write_mutex_
// serializes the writes. A ticket older than the last one written is skipped, so a late save never
// replaces newer contents, while an equal ticket is written again. last_written_ moves only after
// a successful write.
std::expected<SaveOutcome, IoError> ConfigSaves::save(const PendingSave& pending, const fs::path& path) {
  if (!pending.config) return SaveOutcome::unchanged;
  std::function<void(Ticket)> hook;
  {
    std::lock_guard lock(order_mutex_);
    hook = save_hook_;
  }
  // The hook runs with neither mutex held, so it may call back into this object.
  if (hook) hook(pending.ticket);
  std::lock_guard lock(write_mutex_);
  if (pending.ticket < last_written_) return SaveOutcome::skipped;
  if (auto saved = save_app_config(path, *pending.config); !saved) return std::unexpected(std::move(saved.error()));
  last_written_ = pending.ticket;
  return SaveOutcome::written;
}

// Makes config the stored configuration, detached from the engine, and saves it at once under a
// fresh ticket.
std::expected<SaveOutcome, IoError> ConfigSaves::store(const fs::path& path, const engine::AppConfig& config) {
  PendingSave pending;
  std::optional<engine::AppConfig> before;
  bool before_follows = false;
  {
    std::lock_guard lock(order_mutex_);
    before = std::move(intended_);
    before_follows = follows_engine_;
    intended_ = config;
    follows_engine_ = false;
    pending = PendingSave{next_++, intended_};
  }
  auto saved = save(pending, path);
  if (!saved) {
    // The file keeps what it held; so do the changes that follow, unless a newer one was
    // decided on the stored configuration meanwhile.
    std::lock_guard lock(order_mutex_);
    // The old state returns only if no ticket was handed out after this one; otherwise the later
    // decision stands. Example: store takes ticket 5. If next_ is still 6 when the save fails, the
    // previous intended config and follows flag come back.
    if (next_ == pending.ticket + 1) {
      intended_ = std::move(before);
      follows_engine_ = before_follows;
    }
  }
  return saved;
}

void ConfigSaves::set_save_hook(std::function<void(Ticket)> hook) {
  std::lock_guard lock(order_mutex_);
  save_hook_ = std::move(hook);
}

// ---- configuration issues ---------------------------------------------------------------------

namespace {

// Builds the machine-readable part of an issue: its code plus the fields of the particular error
// alternative.
json::Value issue_detail(const engine::ConfigError& error) {
  json::Value d = json::Value::object();
  d["code"] = std::string(error.code());
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, engine::UnknownPreset> || std::is_same_v<E, engine::BadRtlTcpAddress> ||
                      std::is_same_v<E, engine::BadSpyServerAddress> || std::is_same_v<E, engine::BadCu8Path> ||
                      std::is_same_v<E, engine::DuplicateRadioId>) {
          d["radio"] = e.radio;
        } else if constexpr (std::is_same_v<E, engine::ChannelConflict>) {
          d["channel"] = e.channel;
          d["name"] = e.name;
          d["freq_hz"] = e.freq_hz;
          d["preset_a"] = e.preset_a;
          d["preset_b"] = e.preset_b;
        } else if constexpr (std::is_same_v<E, engine::UnknownChannel> || std::is_same_v<E, engine::OutsideWindow>) {
          d["radio"] = e.radio;
          d["channel"] = e.channel;
        } else if constexpr (std::is_same_v<E, engine::BadSampleRate>) {
          d["radio"] = e.radio;
          d["sample_rate"] = e.sample_rate;
        } else if constexpr (std::is_same_v<E, engine::BadPpm>) {
          d["radio"] = e.radio;
          // JSON has no NaN or infinity, so a non-finite ppm is sent as null.
          if (std::isfinite(e.ppm)) {
            d["ppm"] = e.ppm;
          } else {
            d["ppm"] = nullptr;
          }
        } else if constexpr (std::is_same_v<E, engine::BadBoundaryHour>) {
          d["hour"] = e.hour;
        }
        // BadTcpSinkAddress and BadOutputDir have no field; the save kind's own text goes to the
        // message only.
      },
      error.value);
  // write_json writes message after the detail members, so any message key in the detail is
  // removed to avoid a second one.
  d.erase("message");
  return d;
}

}  // namespace

// Keeps the errors' order; each issue pairs the human-readable message with its detail object.
std::vector<ConfigIssue> config_errors_to_json(const engine::ConfigErrors& errors) {
  std::vector<ConfigIssue> out;
  out.reserve(errors.size());
  for (const auto& e : errors) out.push_back(ConfigIssue{e.message(), issue_detail(e)});
  return out;
}

// Reports a save failure in the same issue shape as validation errors, as one SaveFailed issue.
std::vector<ConfigIssue> save_error_to_json(std::string_view error_text) {
  return config_errors_to_json({engine::ConfigError{engine::SaveFailed{std::string(error_text)}}});
}

std::vector<ConfigIssue> save_error_to_json(const IoError& error) { return save_error_to_json(error.message); }

// Detail members come first and message last; a detail that is not an object writes only message.
void write_json(json::Writer& w, const ConfigIssue& issue) {
  w.begin_object();
  if (issue.detail.is_object()) {
    // The value keeps its members in ascending key order, so "code" lands where it sorts.
    for (const auto& [key, value] : issue.detail.items()) {
      w.key(key);
      w.value(value);
    }
  }
  w.key("message");
  w.string(issue.message);
  w.end_object();
}

std::string issues_to_json(const std::vector<ConfigIssue>& issues) {
  json::Writer w;
  w.begin_array();
  for (const auto& i : issues) write_json(w, i);
  w.end_array();
  return w.take();
}

// ---- the state ----------------------------------------------------------------------------------

namespace {

NotificationSender make_notification_bus() {
  // The first receiver only lives through construction; nothing is sent meanwhile.
  auto [sender, receiver] = runtime::broadcast<AppEvent>(NOTIFICATION_CAPACITY);
  // Only the sender is returned; the first receiver ends with this function.
  return std::move(sender);
}

// Returns nullptr, after a warning, when the base URL does not parse, is not https, or no runtime
// is given. voice_distributor then hands out nullptr.
std::shared_ptr<voice::ComponentDistributor> make_distributor(AppStateOptions& options) {
  auto url = http::parse_url(options.distributor_base_url);
  std::string reason;
  if (!url) {
    reason = url.error();
  } else if (url->scheme != "https") {
    reason = fmt::format("https のアドレスではない: {}", options.distributor_base_url);
  } else if (!options.runtime) {
    reason = "非同期ランタイムがない";
  }
  if (!reason.empty()) {
    log::warn(voice::LOG_TARGET, "追加ファイルの配布先を決められません: {}", reason);
    return nullptr;
  }
  return voice::make_component_distributor(options.distributor_base_url, options.distributor_hosts, *options.runtime);
}

}  // namespace

// Carries what create builds to the constructor.
struct AppState::Parts {
  std::shared_ptr<SharedEngine> engine;
  PresetSlot presets;
  std::shared_ptr<engine::voice_tuning::VoiceTuning> tuning;
};

std::shared_ptr<AppState> AppState::create(AppStateOptions options) {
  Parts parts;
  // Temporary files are removed from both the data folder and the user preset folder before
  // anything is loaded or saved.
  const fs::path user_dir = options.data_dir / "presets";
  // Saves that a kill interrupted leave their temporary files; nothing of ours saves yet.
  for (const fs::path& dir : {options.data_dir, user_dir}) {
    for (const std::string& name : zyr::fs::remove_stale_temp_files(dir)) {
      log::info(LOG_TARGET, "中断した保存の一時ファイルを消した: {}", (dir / name).string());
    }
  }

  parts.presets = engine::load_preset_dirs(options.standard_presets_dir, user_dir);
  // A failed preset load is logged but not fatal: the engine starts with no presets, and the slot
  // keeps the error, which later preset requests return.
  if (!parts.presets) log::error(LOG_TARGET, "プリセットの読み込みに失敗: {}", parts.presets.error());
  auto shared = std::make_shared<const std::vector<engine::Preset>>(
      parts.presets ? parts.presets->presets : std::vector<engine::Preset>{});

  // The first receiver is released right away; the sender goes to the engine and then to
  // SharedEngine.
  auto [bus, first_receiver] = engine::make_event_bus();
  { auto released = std::move(first_receiver); }

  parts.tuning = engine::voice_tuning::VoiceTuning::load(engine::voice_tuning::file_path(options.data_dir));

  // Missing hooks get defaults, so callers pass only the hooks they replace.
  engine::EngineHooks hooks = std::move(options.hooks);
  if (!hooks.open_source) hooks.open_source = engine::default_source_opener();
  if (!hooks.decode_main) hooks.decode_main = engine::make_decode_thread_main();
  if (!hooks.iq_capture) hooks.iq_capture = engine::make_iq_recorder;
  engine::RadioShares shares;
  shares.voice_tuning = parts.tuning;
  auto eng = std::make_unique<engine::Engine>(bus, std::move(hooks), std::move(shared),
                                              options.clock ? options.clock : time::system_clock(), std::move(shares));
  // The sampler is started only when asked for, and a failed start is tolerated.
  if (options.stats_sampler) {
    // Without the sampler there are simply no process statistics.
    if (auto sampler = engine::start_stats_sampler(bus)) eng->set_stats_sampler(std::move(*sampler));
  }
  parts.engine = std::make_shared<SharedEngine>(std::move(eng), std::move(bus));

  return std::make_shared<AppState>(Token{}, options, std::move(parts));
}

AppState::AppState(Token, AppStateOptions& options, Parts&& parts)
    : engine(std::move(parts.engine)),
      config_path(std::make_shared<const fs::path>(options.data_dir / "config.json")),
      data_dir_path(options.data_dir),
      standard_presets_dir(options.standard_presets_dir),
      user_presets_dir(options.data_dir / "presets"),
      events(make_notification_bus()),
      voice_tuning(std::move(parts.tuning)),
      read_budget(reads::make_budget(options.read_budget_bytes)) {
  {
    // The distributor is set under the same mutex that voice_distributor reads it under.
    std::lock_guard lock(voice.distributor_mutex);
    voice.distributor = make_distributor(options);
  }
  // The slot is filled in the body without presets.mutex; create has not yet returned the object
  // to anyone.
  presets.slot = std::move(parts.presets);
}

AppState::~AppState() {
  // The engine goes first: its radios, sink and sampler stop while everything else still exists.
  engine.reset();
}

// Each caller here holds presets.mutex. Reloads both folders into slot; on success, the engine
// gets the new list under its lock and the caller gets its own copy. On failure, slot holds the
// error, so later preset requests fail until a reload succeeds.
PresetSlot AppState::reload_presets(PresetSlot& slot) {
  slot = engine::load_preset_dirs(standard_presets_dir, user_presets_dir);
  if (!slot) return std::unexpected(slot.error());
  engine::PresetList copy = *slot;
  auto shared = std::make_shared<const std::vector<engine::Preset>>(slot->presets);
  {
    auto guard = engine->lock();
    guard->set_presets(std::move(shared));
  }
  return copy;
}

// Goes through ConfigSaves::store, so this save is ordered against the engine-driven saves.
std::expected<SaveOutcome, IoError> AppState::save_config_file(const engine::AppConfig& config) {
  return config_saves.store(*config_path, config);
}

void AppState::notify(AppEvent event) { events.send(std::move(event)); }

std::expected<SavedPreset, std::vector<engine::PresetIssue>> AppState::save_preset(std::optional<std::string> id,
                                                                                    const engine::PresetBody& body) {
  using Issues = std::vector<engine::PresetIssue>;
  // A plain failure becomes a single issue with no field attached.
  const auto fail = [](std::string message) { return std::unexpected(Issues{{std::nullopt, std::move(message)}}); };
  std::lock_guard lock(presets.mutex);
  PresetSlot& slot = presets.slot;
  if (!slot) return fail(slot.error());

  std::string target;
  // A given id must name an existing user preset; without an id, a fresh id is derived from the
  // label, avoiding skipped files too.
  if (id) {
    const engine::Preset* p = find_preset(*slot, *id);
    if (!p) return fail(not_found(*id));
    if (p->origin == engine::PresetOrigin::Standard) return fail(std::string(kStandardLocked));
    target = *id;
  } else {
    target = next_user_preset_id(body.label, join_taken(*slot));
  }
  // The id is checked before it becomes part of a file name.
  if (!engine::is_valid_preset_id(target)) return fail(std::string(kBadId));
  if (auto issues = engine::validate_preset_body(body); !issues.empty()) return std::unexpected(std::move(issues));
  auto text = engine::format_preset_file(body);
  if (!text) return fail(fmt::format("TOML にできません: {}", text.error()));

  const fs::path file = user_presets_dir / (target + ".toml");
  if (auto ec = create_private_dirs(user_presets_dir)) return fail(fmt::format("{}: {}", file.string(), reason_of(ec)));
  if (auto w = zyr::fs::write_atomic(file, *text); !w) return fail(fmt::format("{}: {}", file.string(), w.error().message));

  // A failed reload is returned as an error, but the file has already been written and stays.
  auto list = reload_presets(slot);
  if (!list) return fail(list.error());
  notify(AppEvent{PresetsChanged{}});
  return SavedPreset{std::move(target), std::move(list->presets), std::move(list->skipped)};
}

std::expected<engine::PresetList, std::string> AppState::delete_preset(std::string_view id) {
  std::lock_guard lock(presets.mutex);
  PresetSlot& slot = presets.slot;
  if (!slot) return std::unexpected(slot.error());
  const engine::Preset* p = find_preset(*slot, id);
  if (!p) return std::unexpected(not_found(id));
  if (p->origin == engine::PresetOrigin::Standard) return std::unexpected(std::string(kStandardLocked));

  // References are checked against config.json as stored, loaded afresh rather than taken from the
  // engine. As at startup, this load can move a corrupt config.json to .bak.
  const engine::AppConfig config = load_app_config(*config_path, slot);
  std::vector<std::string> users;
  for (const auto& r : config.radios) {
    // Radios are named by their label, or by their id when the label is empty; all users are
    // joined into one message.
    if (r.preset && *r.preset == id) users.push_back(r.label.empty() ? r.id : r.label);
  }
  if (!users.empty()) {
    return std::unexpected(fmt::format("無線機「{}」が使っているので削除できません", fmt::join(users, "、")));
  }
  // The id is validated before it is used to build the path that gets unlinked.
  if (!engine::is_valid_preset_id(id)) return std::unexpected(std::string(kBadId));

  const fs::path file = user_presets_dir / (std::string(id) + ".toml");
  // unlink removes the directory entry itself, so a link there is removed rather than its target.
  if (::unlink(file.c_str()) != 0) {
    return std::unexpected(fmt::format("{}: {}", file.string(), os_error(errno).message));
  }
  auto list = reload_presets(slot);
  if (!list) return std::unexpected(list.error());
  notify(AppEvent{PresetsChanged{}});
  return std::move(*list);
}

std::expected<SavedPreset, ImportRefusal> AppState::import_preset(std::string_view file_name, std::string_view text,
                                                                  bool overwrite) {
  const auto invalid = [](std::string message) {
    return std::unexpected(ImportRefusal{ImportInvalid{std::move(message)}});
  };
  std::lock_guard lock(presets.mutex);
  PresetSlot& slot = presets.slot;
  if (!slot) return invalid(slot.error());
  // Only a check: the text is stored as given, comments and key order included.
  if (auto parsed = engine::parse_preset_file(text); !parsed) return invalid(parsed.error());

  // The id comes from the upload's file name, not from the text.
  std::string id = import_preset_id(file_name, slot->presets);
  const fs::path file = user_presets_dir / (id + ".toml");
  // Without overwrite, any entry at the path counts, even a dangling link, since symlink_status
  // does not follow it. A lookup error gives type none and is treated as no entry.
  if (!overwrite) {
    std::error_code ec;
    const auto st = fs::symlink_status(file, ec);
    if (st.type() != fs::file_type::not_found && st.type() != fs::file_type::none) {
      return std::unexpected(ImportRefusal{ImportExists{std::move(id)}});
    }
  }
  if (auto ec = create_private_dirs(user_presets_dir)) return invalid(fmt::format("{}: {}", file.string(), reason_of(ec)));
  // The uploaded bytes are written unchanged.
  if (auto w = zyr::fs::write_atomic(file, bytes_of(text)); !w) {
    return invalid(fmt::format("{}: {}", file.string(), w.error().message));
  }
  auto list = reload_presets(slot);
  if (!list) return invalid(list.error());
  notify(AppEvent{PresetsChanged{}});
  return SavedPreset{std::move(id), std::move(list->presets), std::move(list->skipped)};
}

// The caller must hold presets.mutex; preset_text is the wrapper that takes it.
std::expected<std::vector<std::uint8_t>, std::string> AppState::preset_text_locked(const PresetSlot& slot,
                                                                                  std::string_view id) const {
  if (!slot) return std::unexpected(slot.error());
  const engine::Preset* p = find_preset(*slot, id);
  if (!p) return std::unexpected(not_found(id));
  const fs::path& dir = p->origin == engine::PresetOrigin::Standard ? standard_presets_dir : user_presets_dir;
  const fs::path file = dir / (std::string(id) + ".toml");
  // Read as the preset load reads it: a user file that became a link or a pipe since is refused.
  const auto links = p->origin == engine::PresetOrigin::User ? zyr::fs::Links::refuse : zyr::fs::Links::follow;
  // Standard presets are read through links; both kinds use the same size limit as the preset
  // load.
  auto bytes = zyr::fs::read_regular_file(file, engine::PRESET_FILE_LIMIT, links);
  if (!bytes) {
    // An OS failure is reported with the system's text for its errno; other kinds use the error's
    // own text.
    const std::string why =
        bytes.error().kind == zyr::fs::FileError::Kind::os ? os_error(bytes.error().os_error).message : bytes.error().text();
    return std::unexpected(fmt::format("{}: {}", file.string(), why));
  }
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::expected<std::vector<std::uint8_t>, std::string> AppState::preset_text(std::string_view id) {
  std::lock_guard lock(presets.mutex);
  return preset_text_locked(presets.slot, id);
}

std::expected<ExportedPreset, std::string> AppState::export_preset_text(std::string_view id) {
  auto bytes = preset_text(id);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string text(bytes->begin(), bytes->end());
  // Walks the text one UTF-8 sequence at a time; a length of 0 stops the export and reports i as
  // the byte offset.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = json::utf8_sequence_length(std::string_view(text).substr(i));
    if (n == 0) return std::unexpected(fmt::format("{}.toml: {} バイト目が UTF-8 として正しくない", id, i));
    i += n;
  }
  return ExportedPreset{fmt::format("{}.toml", id), std::move(text)};
}

// Checks only that the id is in the loaded list; the file is not read.
std::expected<void, std::string> AppState::check_preset(std::string_view id) {
  std::lock_guard lock(presets.mutex);
  if (!presets.slot) return std::unexpected(presets.slot.error());
  if (!find_preset(*presets.slot, id)) return std::unexpected(not_found(id));
  return {};
}

void AppState::set_voice_verification(std::optional<voice::VoiceVerification> verification) {
  std::lock_guard lock(voice.verification_mutex);
  voice.verification = std::move(verification);
}

std::optional<voice::VoiceVerification> AppState::voice_verification() const {
  std::lock_guard lock(voice.verification_mutex);
  return voice.verification;
}

std::shared_ptr<voice::ComponentDistributor> AppState::voice_distributor() const {
  std::lock_guard lock(voice.distributor_mutex);
  return voice.distributor;
}

voice::VoiceComponentStatus AppState::voice_component_status() const {
  // Readers share the lock, while set_voice_component_status takes it exclusively.
  std::shared_lock lock(voice.status_mutex);
  return voice.status;
}

void AppState::set_voice_component_status(voice::VoiceComponentStatus status) {
  {
    std::unique_lock lock(voice.status_mutex);
    voice.status = status;
  }
  // The event is sent after the lock is released and carries the new status.
  notify(AppEvent{VoiceComponentChanged{std::move(status)}});
}

bool AppState::has_voice_decoder() const {
  // The check runs under the engine lock, so the answer reflects the decoder slot at that moment.
  auto guard = engine->lock();
  return guard.voice_decoder_slot().get() != nullptr;
}

void AppState::set_voice_decoder(std::shared_ptr<engine::VoiceDecoderFactory> factory) {
  auto guard = engine->lock();
  guard.voice_decoder_slot().set(std::move(factory));
}

}  // namespace zyr::app_core::state
