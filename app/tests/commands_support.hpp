#pragma once
// The desktop commands over a shell without a display: the managed state the set-up hook
// would hand over (a shared state in a temporary data folder, an audio handle whose mixer the
// test reads, an update state), the real command table, and a page that invokes and waits.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/subscribe.hpp"
#include "app/commands/table.hpp"
#include "app/update/store.hpp"
#include "app/web/console.hpp"
#include "platform/audio/fake.hpp"
#include "platform/shell/fake.hpp"
#include "testing/fs/temp_dir.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-audio-out/mixer.hpp"
#include "zyr-audio-out/output_thread.hpp"

namespace zyr::app::commands::test {

namespace fs = std::filesystem;

// What a call gave: success or failure, the value (null for none) and its text as written.
struct Answer {
  bool ok = false;
  nlohmann::json value;
  std::string raw;
};

// One standard preset, "std", with the channels "c1" and "c2".
inline constexpr std::string_view kStandardPreset =
    "format = 2\nlabel = \"標準\"\ncenter_hz = 351000000\n"
    "\n[[channels]]\nid = \"c1\"\nname = \"一\"\nfreq_hz = 351012500\nstandard = \"t61-n\"\nkind = \"traffic\"\ngroup = \"g\"\n"
    "\n[[channels]]\nid = \"c2\"\nname = \"二\"\nfreq_hz = 351025000\nstandard = \"t102-s\"\nkind = \"voice\"\ngroup = \"g\"\n";

class CommandsTest : public ::testing::Test {
 protected:
  explicit CommandsTest(shell::ShellConfig config = {}, engine::EngineHooks hooks = {}) : h_(2, std::move(config)) {
    fs::create_directories(dir_ / "presets");
    std::ofstream(dir_ / "presets" / "std.toml") << kStandardPreset;
    h_.app.manage(std::make_shared<update::UpdateStore>(dir_ / "data" / "update.json"));
    app_core::state::AppStateOptions o;
    o.data_dir = dir_ / "data";
    o.standard_presets_dir = dir_ / "presets";
    o.stats_sampler = false;
    o.hooks = std::move(hooks);
    state_ = app_core::AppState::create(std::move(o));
    h_.app.manage(state_);
    web_ = std::make_shared<web::WebConsole>(dir_ / "data" / "web.json", state_, h_.app.runtime());
    h_.app.manage(web_);
    mixer_ = std::make_shared<audio_out::SharedMixer>(audio_out::Mixer(audio_out::ResamplerTable::standard()));
    // The "audio-out" thread serves the device commands; it ends when the shell lets go of the
    // handle (the last reference sends Shutdown), before the thread object is joined.
    auto parts = audio_out::make_audio_out(mixer_, [](std::string) {}, audio_backend_);
    audio_ = parts.handle;
    audio_thread_ = std::jthread(
        [worker = std::move(parts.worker)]() mutable { audio_out::audio_out_thread_main(std::move(worker)); });
    h_.app.manage(audio_);
    h_.app.manage(std::make_shared<EventSubscription>());
    handler_ = command_table().handler();
    h_.shell->set_invoke_handler(handler_);
    main_ = &h_.open("main");
  }

  // Hands one invocation to the dispatcher, as the shell would, and waits for its answer on a
  // page of its own (the reply's text as written, then parsed). A name the dispatcher does not
  // handle gives none.
  std::optional<Answer> invoke(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    auto outbox = std::make_shared<shell::WindowOutbox>("test", h_.backend->fake_loop());
    auto got = std::make_shared<std::string>();
    outbox->set_deliver([got](const std::string&, std::string batch) { *got = std::move(batch); });
    const std::uint64_t gen = outbox->page_spoke("test-page");
    shell::Invocation inv(h_.app, command, shell::Payload(std::move(args)), shell::ReplyHandle(outbox, gen, 1), "test",
                          outbox, gen);
    if (!handler_(inv)) return std::nullopt;
    { auto gone = std::move(inv); }  // a synchronous command has answered by now
    if (!h_.run_until([&] { return !got->empty(); })) {
      ADD_FAILURE() << command << ": no answer";
      return Answer{};
    }
    // One batch with one item: [[0,1,ok,value]]
    const std::string& b = *got;
    const bool ok = b.starts_with("[[0,1,1,");
    if (!ok && !b.starts_with("[[0,1,0,")) ADD_FAILURE() << b;
    Answer a;
    a.ok = ok;
    a.raw = b.substr(8, b.size() - 10);
    a.value = nlohmann::json::parse(a.raw);
    return a;
  }
  Answer call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    auto a = invoke(command, std::move(args));
    if (!a) {
      ADD_FAILURE() << command << ": not handled";
      return {};
    }
    return *a;
  }

  // The configuration file of the shared state.
  fs::path config_file() const { return *state_->config_path; }

  static Answer ok(nlohmann::json v) { return Answer{true, std::move(v), {}}; }
  static Answer failed(nlohmann::json v) { return Answer{false, std::move(v), {}}; }

  testing::TempDir dir_{"zyr-commands"};
  std::shared_ptr<platform::audio::fake::FakeBackend> audio_backend_ =
      std::make_shared<platform::audio::fake::FakeBackend>();
  std::jthread audio_thread_;
  shell::fake::Harness h_;
  std::shared_ptr<app_core::AppState> state_;
  std::shared_ptr<web::WebConsole> web_;
  std::shared_ptr<audio_out::SharedMixer> mixer_;
  std::shared_ptr<audio_out::AudioOutHandle> audio_;
  shell::InvokeHandler handler_;
  shell::fake::FakeWindow* main_ = nullptr;
};

inline bool operator==(const Answer& a, const Answer& b) { return a.ok == b.ok && a.value == b.value; }
inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.ok ? "ok " : "failed ") << a.value.dump();
}

}  // namespace zyr::app::commands::test
