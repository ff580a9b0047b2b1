#pragma once
// A fake HackRF driver for tests, written from the board interface's contract: listed boards
// matched by serial, the configuration each open received, scripted transfer completions,
// failures and silences, and a log of what the source asked of the board.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zyr-sdr/hackrf_board.hpp"

namespace zyr::sdr::testing {

class FakeHackRfDriver final : public HackRfDriver {
 public:
  // One scripted outcome of a wait: a completed transfer (`bytes` in a buffer of `submitted`
  // bytes, claiming `length` bytes, the bytes' count unless told otherwise), a failed transfer,
  // or a silence that reaches the deadline.
  struct Item {
    enum class Kind { Data, Failure, Silence } kind = Kind::Silence;
    std::vector<std::uint8_t> bytes;
    std::size_t submitted = kHackRfTransferBytes;
    std::optional<std::size_t> length;
    HackRfTransferFailure failure = HackRfTransferFailure::Unknown;
  };

  // Everything the driver, its board and its stream share.
  struct State {
    std::vector<std::pair<std::uint16_t, std::optional<std::string>>> boards;
    std::vector<HackRfConfig> opened;  // the configuration of every successful open
    std::vector<std::string> calls;    // "create_rx_stream", "start", "stop", "close", "amp 1", "lna 16", ...
    std::deque<Item> script;           // finished, the stream stays silent
    std::size_t resubmitted = 0;
    std::uint64_t lost = 0;  // what the stream reports as lost transfers
    std::size_t waits = 0;
    std::optional<HackRfError> open_error, create_error, start_error, amp_error, lna_error, vga_error;
    bool board_open = false;
    bool stream_alive = false;
    bool started = false;
    bool stopped = false;
  };

  FakeHackRfDriver() : state_(std::make_shared<State>()) {}

  void add_board(std::uint16_t product_id, std::optional<std::string> serial) {
    state_->boards.emplace_back(product_id, std::move(serial));
  }
  void push_data(std::vector<std::uint8_t> bytes) {
    Item item;
    item.kind = Item::Kind::Data;
    item.bytes = std::move(bytes);
    state_->script.push_back(std::move(item));
  }
  void push_completion(std::vector<std::uint8_t> bytes, std::size_t submitted, std::optional<std::size_t> length) {
    Item item;
    item.kind = Item::Kind::Data;
    item.bytes = std::move(bytes);
    item.submitted = submitted;
    item.length = length;
    state_->script.push_back(std::move(item));
  }
  void push_failure(HackRfTransferFailure f) {
    Item item;
    item.kind = Item::Kind::Failure;
    item.failure = f;
    state_->script.push_back(std::move(item));
  }
  void push_silence() { state_->script.push_back(Item{}); }

  State& state() { return *state_; }
  const State& state() const { return *state_; }

  // Validates the configuration, matches the serial among the listed boards, refuses with
  // `open_error` when set; otherwise the board is open.
  HackRfResult<std::unique_ptr<HackRfBoard>> open(const HackRfConfig& config) override;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zyr::sdr::testing
