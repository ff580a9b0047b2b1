/*
 * Reads the window's mixer settings from JSON and registers the four mixer commands.
 * read_track_mixes builds a map by running read_track_mix on each member, which in turn uses
 * read_pan; audio_output_gains hands the finished map to the mixer inside its with() call.
 * audio_outputs and audio_output_select run their device work on the blocking pool as tasks, while
 * the other two answer on the calling thread.
 */
#include "app/commands/mix.hpp"

#include <array>
#include <map>

#include "app/commands/dispatch.hpp"
#include "zyr-app-core/shapes/read.hpp"
#include "zyr-audio-out/mixer.hpp"
#include "zyr-audio-out/output_thread.hpp"
#include "zyr-audio-out/select.hpp"

namespace zyr::app::commands {

namespace {

using audio_out::AudioOutHandle;
using audio_out::Pan;
using audio_out::TrackMix;
using TrackMixes = std::map<std::string, TrackMix, std::less<>>;

constexpr std::array<std::string_view, 3> kPanTags{"left", "both", "right"};

}  // namespace

Read<Pan> read_pan(const Value& v) { return app_core::shapes::read_plain_enum<Pan>(v, kPanTags); }

// The mix starts default-constructed, so a missing pan keeps TrackMix's default: {"gain": 0.5}
// gives gain 0.5 with that pan, and [0.5, "left"] gives gain 0.5 panned left.
Read<TrackMix> read_track_mix(const Value& v) {
  TrackMix mix;
  if (v.is_object()) {
    auto gain = v.find("gain");
    if (gain == v.end()) return std::unexpected(json::missing_field("gain"));
    auto g = json::read_f32(*gain);
    if (!g) return std::unexpected(std::move(g.error()));
    mix.gain = *g;
    if (auto pan = v.find("pan"); pan != v.end()) {
      auto p = read_pan(*pan);
      if (!p) return std::unexpected(std::move(p.error()));
      mix.pan = *p;
    }
    return mix;
  }
  if (v.is_array()) {
    // An empty list and a three-element list are both refused with their length, e.g. size 3.
    if (v.empty() || v.size() > 2) return std::unexpected(json::invalid_length(v.size(), "a gain and an optional pan"));
    auto g = json::read_f32(v[0]);
    if (!g) return std::unexpected(std::move(g.error()));
    mix.gain = *g;
    if (v.size() == 2) {
      auto p = read_pan(v[1]);
      if (!p) return std::unexpected(std::move(p.error()));
      mix.pan = *p;
    }
    return mix;
  }
  // A number, string, boolean or null is neither form and fails here.
  return std::unexpected(json::invalid_type(v, "struct TrackMix"));
}

// The first member that fails stops the read, so no partial map reaches the mixer; std::less<>
// lets the map be searched with a string_view.
Read<TrackMixes> read_track_mixes(const Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  TrackMixes out;
  for (const auto& [name, member] : v.get_ref<const Value::object_t&>()) {
    auto mix = read_track_mix(member);
    if (!mix) return std::unexpected(std::move(mix.error()));
    out.emplace(name, *mix);
  }
  return out;
}

namespace {

void audio_output_gains(shell::Invocation& inv) {
  auto audio = managed<AudioOutHandle>(inv, "audio");
  if (!audio) return fail_text(inv, audio.error());
  auto master = arg(inv, "master", read_f32);
  if (!master) return fail_text(inv, master.error());
  // Master and tracks are both read before the mixer is touched, so a bad tracks map leaves the
  // master gain unchanged too.
  auto tracks = arg(inv, "tracks", read_track_mixes);
  if (!tracks) return fail_text(inv, tracks.error());
  (*audio)->mixer->with([&](audio_out::Mixer& m) {
    m.set_master(*master);
    m.set_gains(*tracks);
  });
  reply_null(inv);
}

// The queued audio goes; tracks, mix settings and the master gain stay.
void audio_output_clear(shell::Invocation& inv) {
  auto audio = managed<AudioOutHandle>(inv, "audio");
  if (!audio) return fail_text(inv, audio.error());
  (*audio)->mixer->with([](audio_out::Mixer& m) { m.clear_all(); });
  reply_null(inv);
}

// g++ 12 takes Boost.Asio's frame recycling for a mismatched new/delete pair once enough of a
// coroutine is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<void> audio_outputs(shell::Invocation inv) {
  auto job = [] { return audio_out::audio_outputs(); };
  auto listed = co_await blocking(inv, std::move(job));
  // A listing that ended abnormally reads as a machine without devices.
  reply_json(inv, audio_out::to_json(listed ? *listed : audio_out::AudioOutputList{}));
}

boost::asio::awaitable<void> audio_output_select(shell::Invocation inv) {
  auto audio = managed<AudioOutHandle>(inv, "audio");
  if (!audio) co_return fail_text(inv, audio.error());
  auto id = optional_arg(inv, "id", read_string);
  if (!id) co_return fail_text(inv, id.error());
  // The job holds its own copy of the handle pointer and the optional id, where a missing key or a
  // null id gives none.
  auto job = [handle = *audio, id = std::move(*id)] { return audio_out::audio_output_select(*handle, id); };
  auto done = co_await blocking(inv, std::move(job));
  // A job that ended abnormally answers with the runtime's description; otherwise select's own
  // outcome becomes null or its error text.
  if (!done) co_return fail_described(inv, done.error());
  reply_unit(inv, *done);
}

#pragma GCC diagnostic pop

}  // namespace

void register_mix_commands(shell::CommandTable& table) {
  table.add_sync("audio_output_gains", audio_output_gains);
  table.add_sync("audio_output_clear", audio_output_clear);
  table.add_async("audio_outputs", audio_outputs);
  table.add_async("audio_output_select", audio_output_select);
}

}  // namespace zyr::app::commands
