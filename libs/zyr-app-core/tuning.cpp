#include "zyr-app-core/tuning.hpp"

#include <algorithm>
#include <utility>

namespace zyr::app_core::tuning {

namespace {

// Drops `id` from the sessions, then the oldest ones until there is room for one more, and
// makes a fresh chain for it from `params`, started with the caller's learned gain.
audio_dsp::VoiceChain& create_session(PreviewSessions& s, const VoiceTuning& tuning, const std::string& id,
                                      const audio_dsp::Params& params, std::optional<std::uint16_t> caller) {
  s.sessions.erase(id);
  std::erase(s.order, id);
  while (s.order.size() > kMaxPreviewSessions - 1) {
    s.sessions.erase(s.order.front());
    s.order.pop_front();
  }
  audio_dsp::VoiceChain& chain = s.sessions.try_emplace(id, params).first->second;
  chain.set_caller_gain(tuning.caller_gain(caller));
  s.order.push_back(id);
  return chain;
}

}  // namespace

PreviewResult preview(state::PreviewsCell& previews, const VoiceTuning& tuning, PreviewRequest request) {
  const audio_dsp::Params params = tuning.params();  // under the tuning lock, released again

  std::lock_guard lock(previews.mutex);
  if (!previews.sessions) previews.sessions = std::make_shared<PreviewSessions>();
  PreviewSessions& s = *previews.sessions;
  audio_dsp::VoiceChain* chain = nullptr;
  if (!request.reset) {
    if (auto it = s.sessions.find(request.session); it != s.sessions.end()) chain = &it->second;
  }
  if (!chain) chain = &create_session(s, tuning, request.session, params, request.caller);

  chain->apply_params(params.sanitized(), false);
  std::vector<std::int16_t> out = chain->process(request.pcm);
  if (request.last) {
    static constexpr std::int16_t kSilence[kFlushSamples] = {};
    const std::vector<std::int16_t> tail = chain->process(kSilence);
    out.insert(out.end(), tail.begin(), tail.end());
  }

  PreviewResult result;
  result.inputDb = chain->input_db();
  result.gainDb = chain->gain_db();
  result.outputDb = chain->output_db();
  result.pcm = request.bypass ? std::move(request.pcm) : std::move(out);
  return result;
}

PreviewResult preview(state::AppState& state, PreviewRequest request) {
  return preview(state.previews, *state.voice_tuning, std::move(request));
}

std::expected<void, std::string> set_voice_tuning(VoiceTuning& tuning, const audio_dsp::Params& params) {
  auto locked = tuning.lock();
  const audio_dsp::Params next = params.sanitized();
  // The file first: when it cannot be written, memory keeps what the file still says.
  if (auto saved = VoiceTuning::save(locked.path(), next, locked.caller_gains()); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  const bool changed = !(next == locked.params());  // a NaN never compares equal
  locked.params() = next;
  if (changed) locked.increase_params_version();
  return {};
}

std::expected<void, std::string> clear_caller_gains(VoiceTuning& tuning) {
  auto locked = tuning.lock();
  if (auto saved = VoiceTuning::save(locked.path(), locked.params(), {}); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  locked.caller_gains().clear();
  return {};
}

}  // namespace zyr::app_core::tuning
