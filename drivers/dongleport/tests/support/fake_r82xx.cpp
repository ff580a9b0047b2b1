/*
 * Models the tuner's I2C register file for tests. A write's first byte is a register pointer and
 * the following bytes land in a 32-entry array, where registers 0x00 to 0x04 are never stored;
 * each write is recorded. Reads ignore the pointer, build status bytes from the stored registers,
 * the lock counter, the scripted calibration code and the VCO fine value, and return them
 * bit-reversed. Because writes and reads share last_written_ and reads_since_sdm_, whether a read
 * shows lock or a new calibration code depends on the write before it.
 */
#include "support/fake_r82xx.hpp"

namespace fake {

std::uint8_t reverse_bits(std::uint8_t b) {
  std::uint8_t out = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & (1 << i)) out |= std::uint8_t(0x80 >> i);
  }
  return out;
}

void FakeR82xx::write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  if (data.empty()) return;
  const std::uint8_t start = data[0];
  writes_.push_back(Write{start, std::vector<std::uint8_t>(data.begin() + 1, data.end())});
  for (std::size_t i = 1; i < data.size(); ++i) {
    // Each data byte goes to start + i − 1; bytes past register 31 are dropped, but last_written_
    // still tracks them.
    const std::size_t r = start + i - 1;
    if (r >= 0x05 && r < 32) regs_[r] = data[i];  // 0x00..0x04 are read-only status
    last_written_ = int(r);
    // A write that reaches 0x15 restarts the count of reads that read() uses to decide the lock
    // bit.
    if (r == 0x15) reads_since_sdm_ = 0;
  }
}

void FakeR82xx::read(std::span<std::uint8_t> out) {
  std::lock_guard lock(mu_);
  ++reads_;
  // Only the first read after a write whose last byte hit 0x0b takes the next code, because
  // last_written_ is cleared below. The final code is kept rather than popped, so later
  // calibrations repeat it.
  if (last_written_ == 0x0b) {
    if (!cal_codes_.empty()) {
      cal_code_ = cal_codes_.front();
      if (cal_codes_.size() > 1) cal_codes_.pop_front();
    }
  }
  // With unlocked_reads_ = 2, the first two reads after a 0x15 write show bit 0x40 clear and the
  // third shows it set.
  const bool locked = reads_since_sdm_ >= unlocked_reads_;
  ++reads_since_sdm_;
  last_written_ = -1;

  std::uint8_t status[32] = {};
  status[0] = 0x96;  // the chip id, 0x69 as sent
  status[1] = 0x00;
  status[2] = locked ? 0x40 : 0x00;
  // Byte 3 packs the low nibble of 0x07 above that of 0x05, which R82xx::get_gain reads as the
  // mixer and LNA indices. Byte 4 holds the VCO fine code in bits 4-5 and the calibration code in
  // the low nibble.
  status[3] = std::uint8_t(((regs_[0x07] & 0x0f) << 4) | (regs_[0x05] & 0x0f));
  status[4] = std::uint8_t(((vco_fine_ & 0x03) << 4) | (cal_code_ & 0x0f));
  for (std::size_t i = 5; i < 32; ++i) status[i] = regs_[i];
  // Reads longer than 32 bytes wrap back to register 0; every byte goes out bit-reversed, so 0x03
  // is sent as 0xc0.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = reverse_bits(status[i % 32]);
}

void FakeR82xx::set_unlocked_reads(int n) {
  std::lock_guard lock(mu_);
  unlocked_reads_ = n;
}

void FakeR82xx::set_calibration_codes(std::vector<std::uint8_t> codes) {
  std::lock_guard lock(mu_);
  cal_codes_.assign(codes.begin(), codes.end());
}

void FakeR82xx::set_vco_fine(std::uint8_t fine) {
  std::lock_guard lock(mu_);
  vco_fine_ = fine;
}

std::uint8_t FakeR82xx::reg(std::uint8_t r) const {
  std::lock_guard lock(mu_);
  return regs_[r & 31];
}

std::vector<FakeR82xx::Write> FakeR82xx::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

void FakeR82xx::clear_writes() {
  std::lock_guard lock(mu_);
  writes_.clear();
}

int FakeR82xx::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

}  // namespace fake
