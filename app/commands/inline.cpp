/*
 * Registers the synchronous commands, which answer on the calling thread. Each looks up its
 * managed state, reads its arguments in order and stops at the first failure with fail_text, so
 * every path answers exactly once; the rest reply through the shape writers or with null.
 */
#include "app/commands/inline.hpp"

#include "app/commands/dispatch.hpp"
#include "zyr-app-core/config_args/reply.hpp"
#include "zyr-app-core/ops.hpp"
#include "zyr-app-core/rpc_args/presets.hpp"
#include "zyr-app-core/shapes/reply.hpp"
#include "zyr-audio-out/output_thread.hpp"

namespace zyr::app::commands {

namespace {

using app_core::AppState;
using audio_out::AudioOutHandle;

void states(shell::Invocation& inv) {
  auto state = managed<AppState>(inv, "state");
  if (!state) return fail_text(inv, state.error());
  // The statuses come from the engine itself through ops::states, not from the configuration.
  reply_shape(inv, app_core::shapes::write_radio_statuses(app_core::ops::states(*(*state)->engine)));
}

void get_presets(shell::Invocation& inv) {
  auto state = managed<AppState>(inv, "state");
  if (!state) return fail_text(inv, state.error());
  reply_shape(inv, app_core::rpc_args::reply_get_presets(app_core::ops::get_presets(**state)));
}

void load_config_cmd(shell::Invocation& inv) {
  auto state = managed<AppState>(inv, "state");
  if (!state) return fail_text(inv, state.error());
  reply_shape(inv, app_core::config_args::write_app_config(app_core::ops::config_snapshot(**state)));
}

// File storage needs no grant here.
void request_storage_access(shell::Invocation& inv) { reply_null(inv); }

// The value has no effect on this platform; it is still checked.
void audio_priority(shell::Invocation& inv) {
  auto on = arg(inv, "on", read_bool);
  if (!on) return fail_text(inv, on.error());
  reply_null(inv);
}

void audio_output_push(shell::Invocation& inv) {
  auto audio = managed<AudioOutHandle>(inv, "audio");
  if (!audio) return fail_text(inv, audio.error());
  auto track = arg(inv, "track", read_string);
  if (!track) return fail_text(inv, track.error());
  // Both track and pcm are read before the mixer is touched, so a bad sample list leaves the
  // track's queue unchanged; e.g. pcm [0, 40000] fails here.
  auto pcm = arg(inv, "pcm", read_pcm);
  if (!pcm) return fail_text(inv, pcm.error());
  (*audio)->mixer->with([&](audio_out::Mixer& m) { m.push(*track, *pcm); });
  reply_null(inv);
}

void audio_output_clear_track(shell::Invocation& inv) {
  auto audio = managed<AudioOutHandle>(inv, "audio");
  if (!audio) return fail_text(inv, audio.error());
  auto track = arg(inv, "track", read_string);
  if (!track) return fail_text(inv, track.error());
  (*audio)->mixer->with([&](audio_out::Mixer& m) { m.clear_track(*track); });
  reply_null(inv);
}

}  // namespace

// These add_sync calls take over names whose rows in kCommands are marked sync.
void register_inline_commands(shell::CommandTable& table) {
  table.add_sync("states", states);
  table.add_sync("get_presets", get_presets);
  table.add_sync("load_config_cmd", load_config_cmd);
  table.add_sync("request_storage_access", request_storage_access);
  table.add_sync("audio_priority", audio_priority);
  table.add_sync("audio_output_push", audio_output_push);
  table.add_sync("audio_output_clear_track", audio_output_clear_track);
}

}  // namespace zyr::app::commands
