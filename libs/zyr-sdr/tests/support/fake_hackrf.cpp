/*
 * Fakes a HackRF driver whose open board and receive stream all point at one shared `State`.
 * Through it a test scripts what the stream returns, injects errors and reads back the calls that
 * were made. `open` checks the configuration, the serial and `open_error` before it logs anything.
 * The board then creates streams, and `wait` consumes the script one item per call. Both objects
 * report the closed or stopped states from the shared flags.
 */
#include "support/fake_hackrf.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zyr::sdr::testing {
namespace {

using State = FakeHackRfDriver::State;

class FakeStream final : public HackRfRxStream {
 public:
  // Marks the stream as existing so that a board destroyed first knows it must log a stop.
  explicit FakeStream(std::shared_ptr<State> s) : s_(std::move(s)) { s_->stream_alive = true; }
  // Stops before clearing `stream_alive`, so "stop" is logged at most once, whichever of board and
  // stream is destroyed first.
  ~FakeStream() override {
    (void)stop();
    s_->stream_alive = false;
  }

  HackRfResult<void> start() override {
    s_->calls.push_back("start");
    if (s_->start_error) return std::unexpected(*s_->start_error);
    s_->started = true;
    return {};
  }

  // Ignores the deadline. A closed board is reported before a stopped or unstarted stream, and an
  // empty script reads as a wait that timed out.
  HackRfResult<std::optional<HackRfCompletion>> wait(std::chrono::steady_clock::time_point) override {
    ++s_->waits;
    if (!s_->board_open) return std::unexpected(HackRfError::stream(HackRfStreamState::Closed));
    if (s_->stopped || !s_->started) return std::unexpected(HackRfError::stream(HackRfStreamState::Stopped));
    if (s_->script.empty()) return std::optional<HackRfCompletion>();
    const FakeHackRfDriver::Item item = std::move(s_->script.front());
    s_->script.pop_front();
    using Kind = FakeHackRfDriver::Item::Kind;
    if (item.kind == Kind::Data) {
      HackRfCompletion c;
      // The buffer is sized so the copy always fits, then cut to `submitted`. For example, 10
      // scripted bytes with `submitted` 4 give a 4-byte buffer, while `length` still defaults to
      // 10.
      c.buffer.assign(std::max(item.submitted, item.bytes.size()), 0);
      std::copy(item.bytes.begin(), item.bytes.end(), c.buffer.begin());
      c.buffer.resize(item.submitted);
      c.length = item.length.value_or(item.bytes.size());
      return std::optional<HackRfCompletion>(std::move(c));
    }
    if (item.kind == Kind::Failure) {
      return std::unexpected(HackRfError::transfer(item.failure).context("receive HackRF USB transfer"));
    }
    // Silence returns nothing, the same as an exhausted script.
    return std::optional<HackRfCompletion>();
  }

  // Fails once stopped, otherwise only counts the resubmission.
  HackRfResult<void> resubmit(HackRfCompletion) override {
    if (s_->stopped) return std::unexpected(HackRfError::stream(HackRfStreamState::Stopped));
    ++s_->resubmitted;
    return {};
  }

  std::optional<HackRfError> state() const override {
    if (!s_->board_open) return HackRfError::stream(HackRfStreamState::Closed);
    if (s_->stopped || !s_->started) return HackRfError::stream(HackRfStreamState::Stopped);
    return std::nullopt;
  }

  std::uint64_t lost_transfers() const override { return s_->lost; }

  // Idempotent: a second stop neither fails nor logs again.
  HackRfResult<void> stop() override {
    if (s_->stopped) return {};
    s_->stopped = true;
    s_->calls.push_back("stop");
    return {};
  }

 private:
  std::shared_ptr<State> s_;
};

class FakeBoard final : public HackRfBoard {
 public:
  explicit FakeBoard(std::shared_ptr<State> s) : s_(std::move(s)) { s_->board_open = true; }
  ~FakeBoard() override {
    // Closing the board under a live, unstopped stream stops it first, so the log reads "stop"
    // then "close".
    if (s_->stream_alive && !s_->stopped) {
      s_->stopped = true;
      s_->calls.push_back("stop");
    }
    s_->board_open = false;
    s_->calls.push_back("close");
  }

  HackRfResult<std::unique_ptr<HackRfRxStream>> create_rx_stream() override {
    s_->calls.push_back("create_rx_stream");
    if (s_->create_error) return std::unexpected(*s_->create_error);
    return std::unique_ptr<HackRfRxStream>(std::make_unique<FakeStream>(s_));
  }
  HackRfResult<void> set_amp(bool on) override { return record(fmt::format("amp {}", on ? 1 : 0), s_->amp_error); }
  HackRfResult<void> set_lna_gain(std::uint8_t db) override {
    return record(fmt::format("lna {}", unsigned(db)), s_->lna_error);
  }
  HackRfResult<void> set_vga_gain(std::uint8_t db) override {
    return record(fmt::format("vga {}", unsigned(db)), s_->vga_error);
  }

 private:
  // The call is logged even when the injected error makes it fail.
  HackRfResult<void> record(std::string call, const std::optional<HackRfError>& error) {
    s_->calls.push_back(std::move(call));
    if (error) return std::unexpected(*error);
    return {};
  }
  std::shared_ptr<State> s_;
};

}  // namespace

HackRfResult<std::unique_ptr<HackRfBoard>> FakeHackRfDriver::open(const HackRfConfig& config) {
  // Validation runs before the serial match, and an unmatched serial is reported as not found
  // before `open_error` is consulted.
  if (auto v = validate_hackrf_config(config); !v) return std::unexpected(v.error());
  std::vector<HackRfListedBoard> listed;
  for (const auto& [pid, serial] : state_->boards) listed.push_back(HackRfListedBoard{pid, serial});
  if (!find_hackrf_board(listed, config.serial)) return std::unexpected(HackRfError::not_found());
  if (state_->open_error) return std::unexpected(*state_->open_error);
  state_->opened.push_back(config);
  state_->calls.push_back("open");
  // Resets the flags so that a board reopened after a stop starts out unstarted.
  state_->stopped = false;
  state_->started = false;
  return std::unique_ptr<HackRfBoard>(std::make_unique<FakeBoard>(state_));
}

}  // namespace zyr::sdr::testing
