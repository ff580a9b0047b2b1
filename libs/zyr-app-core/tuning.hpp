#pragma once
// The voice-tuning preview (pieces of speech run through per-session voice chains with the
// edited settings) and the two changes of the stored voice tuning: new parameters, cleared gains.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zyr-app-core/state.hpp"
#include "zyr-audio-dsp/chain.hpp"
#include "zyr-audio-dsp/params.hpp"
#include "zyr-engine/voice_tuning/voice_tuning.hpp"

namespace zyr::app_core::tuning {

using engine::voice_tuning::VoiceTuning;

// At most this many preview sessions live at once; creating one more drops the oldest.
inline constexpr std::size_t kMaxPreviewSessions = 4;
// Zero samples run through the chain after the last piece to push out its delayed tail.
inline constexpr std::size_t kFlushSamples = 256;

// One piece of a preview: mono speech at 8000 Hz.
struct PreviewRequest {
  std::string session;  // chosen by the front end
  bool reset = false;   // start the session afresh
  bool bypass = false;  // answer the piece unprocessed (it still runs through the chain)
  bool last = false;    // final piece: also flush the chain's tail
  std::vector<std::int16_t> pcm;
  std::optional<std::uint16_t> caller;  // whose learned gain a new session starts with
};

struct PreviewResult {
  std::vector<std::int16_t> pcm;
  // Reply keys "pcm", "inputDb", "gainDb", "outputDb".
  float inputDb = 0.0f;   // the chain's input level meter
  float gainDb = 0.0f;    // the gain the chain applies
  float outputDb = 0.0f;  // the chain's output level meter
  bool operator==(const PreviewResult&) const = default;
};

// The preview sessions: ids in creation order (oldest first) and one chain per id, the same
// ids in both, each once.
struct PreviewSessions {
  std::deque<std::string> order;
  std::map<std::string, audio_dsp::VoiceChain, std::less<>> sessions;
};

// Runs one piece through its session's chain with the current stored parameters; never fails.
// Holds the sessions lock throughout, so previews run one at a time.
// `previews` is the application state's sessions cell; its sessions are made on first use.
PreviewResult preview(state::PreviewsCell& previews, const VoiceTuning& tuning, PreviewRequest request);
PreviewResult preview(state::AppState& state, PreviewRequest request);

// Stores `params` (sanitized) with the current caller gains, writing the tuning file first;
// the change counter grows by one when any member differs. Error: the file's failure text,
// with the stored tuning unchanged.
std::expected<void, std::string> set_voice_tuning(VoiceTuning& tuning, const audio_dsp::Params& params);
// Forgets every learned caller gain, in the file and in memory; the counter stays.
std::expected<void, std::string> clear_caller_gains(VoiceTuning& tuning);

}  // namespace zyr::app_core::tuning
