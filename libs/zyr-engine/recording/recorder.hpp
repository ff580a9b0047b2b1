#pragma once
// The output side of one radio's decode thread: every pass's frames, events and voice go to
// the day files, the TCP sink, the call WAV files, the event bus and the voice chains.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/time/clock.hpp"
#include "zyr-audio-dsp/chain.hpp"
#include "zyr-engine/config/records.hpp"
#include "zyr-engine/events.hpp"
#include "zyr-engine/recording/jsonl.hpp"
#include "zyr-engine/voice/tuning.hpp"
#include "zyr-engine/recording/wav.hpp"

namespace zyr::engine {

class TcpSinkSlot;

// One channel's record counts for the statistics lines of the current period.
struct ChannelCounts {
  std::uint64_t frames = 0;
  std::uint64_t received = 0;
  std::uint64_t events = 0;
  bool operator==(const ChannelCounts&) const = default;
};
// By channel id; owned by the radio's statistics writer, filled by the recorder.
using ChannelCountMap = std::map<std::string, ChannelCounts>;

// Sends one writer_error event per failure, in order; a bus without listener is no error.
void publish_writer_errors(const EventSender& events, std::vector<WriterError> errors);

// The voice state of one channel.
struct ChannelVoice {
  audio_dsp::VoiceChain chain;
  std::uint64_t params_version = 0;  // the tuning change counter the chain's parameters came from
  std::optional<std::uint16_t> caller;
  bool gain_set = false;  // the chain's starting gain is set for the current call
  bool active = false;    // voice was processed since then
};

// Caller and destination of a call_start, kept until the call's first voice opens its file.
struct PendingCall {
  std::optional<std::uint16_t> caller;
  std::optional<std::uint16_t> destination;
};

struct RecorderSettings {
  std::string radio_id;
  EventSender events;
  OutputConfig output;  // the radio's copy; `dir` is the radio's own folder (replays: "replay")
  std::shared_ptr<const time::Clock> clock;
  std::shared_ptr<TcpSinkSlot> tcp;                          // none: no sink ever
  std::shared_ptr<VoiceTuning> tuning;                       // none: voice goes out unprocessed
  std::shared_ptr<std::atomic<std::int64_t>> last_voice_ms;  // none: not noted
  ChannelCountMap* counts = nullptr;                         // none: not counted
};

// One per running radio, on its decode thread only. Dropping it closes every open file as it
// is (every file on disk is already complete).
class Recorder {
 public:
  explicit Recorder(RecorderSettings settings);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Writes, sends, publishes and counts one pass's records; voice goes to the call's WAV file
  // as decoded and to the audio events through the channel's voice chain. Writer failures are
  // published (or kept for the next housekeeping); nothing is returned.
  void write_records(std::string_view channel_id, std::string_view channel_name, ChannelBatch batch);

  // The channel's voice state, created (and brought to the current parameters) as needed.
  ChannelVoice& voice_chain(std::string_view channel_id);
  // The channel's voice state if it has one; nothing is created.
  ChannelVoice* find_voice(std::string_view channel_id);
  // Publishes one audio event with the channel's next sequence number.
  void send_audio(std::string_view channel_id, std::vector<std::int16_t> pcm);

  // The kept failures, then those of closing files quiet for 30 s or more.
  std::vector<WriterError> close_idle_wavs() { return wavs_.close_idle(); }
  // The kept failures, then those of finishing every open file.
  std::vector<WriterError> finish_all_wavs() { return wavs_.finish_all(); }
  // Forgets every call that has not had voice yet (the end of a stream or a reset).
  void clear_pending_calls() { pending_calls_.clear(); }

  const std::string& radio_id() const { return radio_id_; }
  VoiceTuning* tuning() const { return tuning_.get(); }
  const WavFiles& wavs() const { return wavs_; }
  const std::unordered_map<std::string, PendingCall>& pending_calls() const { return pending_calls_; }

 private:
  void write_frame(std::string_view channel_id, std::string_view channel_name, FrameRecord rec);
  void write_voice(std::string_view channel_id, std::string_view channel_name, std::vector<std::int16_t> pcm);
  void write_event(std::string_view channel_id, std::string_view channel_name, EventRecord rec);
  void note_voice_now();
  ChannelCounts* counts_for(const std::string& ch);

  std::string radio_id_;
  EventSender events_;
  OutputConfig config_;
  std::shared_ptr<const time::Clock> clock_;
  JsonlWriter jsonl_;
  WavFiles wavs_;
  std::shared_ptr<TcpSinkSlot> tcp_;
  std::shared_ptr<VoiceTuning> tuning_;
  std::shared_ptr<std::atomic<std::int64_t>> last_voice_ms_;
  ChannelCountMap* counts_;
  std::unordered_map<std::string, ChannelVoice> voices_;
  std::unordered_map<std::string, PendingCall> pending_calls_;
  std::unordered_map<std::string, std::uint64_t> audio_seq_;
};

}  // namespace zyr::engine
