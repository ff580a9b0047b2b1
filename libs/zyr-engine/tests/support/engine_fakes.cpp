/*
 * Test doubles for the engine. ScriptedSource hands each read to a ReadScript built by the
 * factories below and records reads, the reader thread, gains and the link callback in a shared
 * SourceProbe. probe_decoder stands in for the decode thread, counting blocks, seeks and ends into
 * a DecodeProbe that tests wait on. EventLog keeps every engine event it drains, and TempFolder
 * and write_cu8 build capture files with optional sidecars. Each probe is shared and guarded by
 * its own mutex, so the test thread can read what engine threads write.
 */
#include "engine_fakes.hpp"

// g++ 12 sees the vector inside an expected<ReaderMessage> as maybe uninitialized (it is not).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "platform/runtime/thread.hpp"

namespace zyr::engine::enginetest {

// ---- scripted input ---------------------------------------------------------------------------

ScriptedSource::ScriptedSource(std::shared_ptr<SourceProbe> probe, ReadScript script, double rate, double center,
                               bool gain_control)
    : probe_(std::move(probe)), script_(std::move(script)), rate_(rate), center_(center), gain_control_(gain_control) {}

// Marks released so a test can see that the engine let go of the source.
ScriptedSource::~ScriptedSource() { probe_->released.store(true); }

sdr::SourceResult<std::size_t> ScriptedSource::read_block(sdr::SampleBlock& out) {
  // fetch_add gives each read its own index from 0, even across threads; only the first read
  // records the thread name.
  const int index = probe_->reads.fetch_add(1);
  if (index == 0) {
    std::lock_guard lock(probe_->mu);
    probe_->reader_thread = runtime::current_thread_name();
  }
  // Clearing first means a script that fails leaves no stale samples in the block.
  out.clear();
  return script_(out, index, stop_);
}

sdr::SourceResult<void> ScriptedSource::set_gain(const sdr::GainSetting& gain) {
  // Without gain control, the base IqSource's set_gain handles the request; otherwise every gain
  // is recorded and accepted.
  if (!gain_control_) return sdr::IqSource::set_gain(gain);
  std::lock_guard lock(probe_->mu);
  probe_->gains.push_back(gain);
  return {};
}

void ScriptedSource::set_link_callback(sdr::LinkCallback callback) {
  std::lock_guard lock(probe_->mu);
  probe_->link = std::move(callback);
}

// Sleeps before checking the stop flag, so a stop during the pause gives interrupted; otherwise it
// fills the block with copies of (v, -v).
ReadScript endless_blocks(std::size_t samples, std::chrono::microseconds pause, float v) {
  return [=](sdr::SampleBlock& out, int, const sdr::StopFlag& stop) -> sdr::SourceResult<std::size_t> {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    if (stop.is_set()) return std::unexpected(sdr::SourceError::interrupted());
    out.assign(samples, sdr::Sample(v, -v));
    return samples;
  };
}

// Never yields a block: it polls every 2 ms until stop is set, then reports interrupted.
ReadScript block_until_stop() {
  return [](sdr::SampleBlock&, int, const sdr::StopFlag& stop) -> sdr::SourceResult<std::size_t> {
    while (!stop.is_set()) std::this_thread::sleep_for(2ms);
    return std::unexpected(sdr::SourceError::interrupted());
  };
}

// Reads 0 to good-1 give 1024 samples each; from index good on, every read fails with text, so
// good = 0 fails on the first read.
ReadScript fail_after(int good, std::string text) {
  return [=](sdr::SampleBlock& out, int index, const sdr::StopFlag&) -> sdr::SourceResult<std::size_t> {
    if (index >= good) return std::unexpected(sdr::SourceError(sdr::ErrorKind::Other, text));
    out.assign(1024, sdr::Sample(0.5f, 0.5f));
    return out.size();
  };
}

// Gives count blocks of zero-valued samples, then every later read returns 0 samples.
ReadScript finite_blocks(int count, std::size_t samples) {
  return [=](sdr::SampleBlock& out, int index, const sdr::StopFlag&) -> sdr::SourceResult<std::size_t> {
    if (index >= count) return std::size_t(0);
    out.assign(samples, sdr::Sample(0.0f, 0.0f));
    return samples;
  };
}

// ---- stand-in decode thread ---------------------------------------------------------------------

bool DecodeProbe::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  // The predicate is checked under mu, both before waiting and on each wake; the result is false
  // only if it still fails at the timeout.
  std::unique_lock lock(mu);
  return cv.wait_for(lock, timeout, pred);
}

// Records the start arguments, then loops. It drains every pending command without waiting,
// stopping on Stop or a closed command channel, then takes at most one queue message with a 50 ms
// wait so commands are looked at regularly.
DecodeThreadMain probe_decoder(std::shared_ptr<DecodeProbe> probe) {
  return [probe](DecodeThreadArgs args) {
    {
      std::lock_guard lock(probe->mu);
      probe->thread_name = runtime::current_thread_name();
      probe->monitored.push_back(args.monitored);
      probe->capacity = args.capacity;
      probe->output = args.output;
      probe->had_replay_clock = args.replay_clock != nullptr;
      probe->sample_rate = args.sample_rate;
      probe->started = true;
    }
    probe->cv.notify_all();
    log_radio_state(args.context, RadioState::running(), 0.0f, false);
    bool stop = false;
    while (!stop) {
      for (;;) {
        auto cmd = args.commands.try_recv();
        if (!cmd) {
          if (cmd.error().kind == runtime::RecvError::Closed) stop = true;
          break;
        }
        if (std::holds_alternative<RadioCommand::Stop>(cmd->value)) {
          stop = true;
          break;
        }
        if (auto* m = std::get_if<RadioCommand::SetMonitored>(&cmd->value)) {
          std::lock_guard lock(probe->mu);
          probe->monitored.push_back(m->ids);
        }
        probe->cv.notify_all();
      }
      if (stop) break;
      // While stalled, it still takes commands but leaves the queue unread, so the reader fills
      // it.
      if (probe->stalled.load()) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      auto msg = args.queue.recv_for(50ms);
      if (!msg) {
        if (msg.error().kind == runtime::RecvError::Closed) break;
        continue;
      }
      {
        std::lock_guard lock(probe->mu);
        if (auto* b = std::get_if<ReaderMessage::Block>(&msg->value)) {
          ++probe->blocks;
          probe->samples += b->samples.size();
          if (args.replay_clock) args.replay_clock->advance(b->samples.size());
        } else if (auto* s = std::get_if<ReaderMessage::Seeked>(&msg->value)) {
          probe->seeks.push_back(s->position);
          probe->blocks_at_seek.push_back(probe->blocks);
          // A seek clears the playback's drained flag and an end sets it; any message that is
          // neither a block nor a seek counts as an end.
          if (args.context.playback) args.context.playback->drained->store(false);
        } else {
          ++probe->ends;
          probe->end_times.push_back(std::chrono::steady_clock::now());
          if (args.context.playback) args.context.playback->drained->store(true);
        }
      }
      probe->cv.notify_all();
    }
    // Only a non-error state is replaced with idle and a zero fill, so a failure set elsewhere
    // stays visible after the thread ends.
    if (!radio_state_snapshot(args.context).is_error()) {
      args.context.cells->last_fill.store(0.0f);
      log_radio_state(args.context, RadioState::idle(), 0.0f, false);
    }
    {
      std::lock_guard lock(probe->mu);
      probe->finished = true;
    }
    probe->cv.notify_all();
  };
}

// ---- events ----------------------------------------------------------------------------------------

const std::vector<EngineEvent>& EventLog::drain() {
  // A Lagged result means events were skipped; reading goes on. Only another receive error ends
  // the drain, which returns the whole history.
  for (;;) {
    auto r = rx_.try_recv();
    if (!r) {
      if (r.error().kind == runtime::RecvError::Lagged) continue;
      break;
    }
    events_.push_back(std::move(*r));
  }
  return events_;
}

std::vector<RadioStatus> EventLog::statuses(std::string_view radio_id) {
  std::vector<RadioStatus> out;
  for (const EngineEvent& e : drain()) {
    if (const auto* s = std::get_if<RadioStatus>(&e.value); s && s->radio_id == radio_id) out.push_back(*s);
  }
  return out;
}

bool EventLog::wait_status(std::string_view radio_id, const std::function<bool(const RadioStatus&)>& pred,
                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // seen carries over between rounds, so each event is tested once while polling every 2 ms until
  // the deadline.
  std::size_t seen = 0;
  for (;;) {
    drain();
    for (; seen < events_.size(); ++seen) {
      if (const auto* s = std::get_if<RadioStatus>(&events_[seen].value); s && s->radio_id == radio_id && pred(*s)) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

// ---- files -------------------------------------------------------------------------------------------

TempFolder::TempFolder() {
  // The random number keeps the folders of one process apart.
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() /
          ("zyr-engine-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path write_cu8(const std::filesystem::path& path, std::size_t samples,
                                std::optional<std::string> sidecar, std::uint8_t value) {
  {
    std::ofstream f(path, std::ios::binary);
    const std::vector<char> bytes(samples * 2, static_cast<char>(value));
    f.write(bytes.data(), std::streamsize(bytes.size()));
  }
  if (sidecar) {
    std::filesystem::path side = path;
    // The sidecar keeps the capture's stem and takes the json extension.
    side.replace_extension("json");
    std::ofstream f(side, std::ios::binary);
    f << *sidecar;
  }
  return path;
}

}  // namespace zyr::engine::enginetest
