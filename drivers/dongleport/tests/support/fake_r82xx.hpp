#pragma once
// A register-level R820T/R828D behind the demodulator's I2C repeater: 32 registers, reads
// from register 0 sent least-significant bit first, chip id, PLL lock, calibration code.

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace fake {

// One I2C device on the RTL2832U's master.
class I2cSlave {
 public:
  virtual ~I2cSlave() = default;
  // [register pointer, bytes...]
  virtual void write(std::span<const std::uint8_t> data) = 0;
  virtual void read(std::span<std::uint8_t> out) = 0;
  // Reached only through the demodulator's I2C repeater.
  virtual bool behind_repeater() const = 0;
};

// The chip's bit order on the wire, computed bit by bit.
std::uint8_t reverse_bits(std::uint8_t b);

class FakeR82xx final : public I2cSlave {
 public:
  struct Write {
    std::uint8_t reg;
    std::vector<std::uint8_t> bytes;
  };

  void write(std::span<const std::uint8_t> data) override;
  void read(std::span<std::uint8_t> out) override;
  bool behind_repeater() const override { return true; }

  // Status register values as the driver sees them after undoing the bit order.
  // Reads after a write to register 0x15 (the end of PLL programming) show the PLL
  // unlocked this many times before locking; a large number never locks.
  void set_unlocked_reads(int n);
  // Codes reported by the reads that directly follow a write to register 0x0b (the
  // filter calibration trigger), one per calibration; the last one stays.
  void set_calibration_codes(std::vector<std::uint8_t> codes);
  // VCO fine-tune value in bits 4-5 of status register 4.
  void set_vco_fine(std::uint8_t fine);

  std::uint8_t reg(std::uint8_t r) const;
  std::vector<Write> writes() const;
  void clear_writes();
  int reads() const;

 private:
  mutable std::mutex mu_;
  std::uint8_t regs_[32] = {};
  std::vector<Write> writes_;
  int unlocked_reads_ = 0;
  int reads_since_sdm_ = 0;
  std::deque<std::uint8_t> cal_codes_;
  std::uint8_t cal_code_ = 0x07;
  std::uint8_t vco_fine_ = 2;
  int last_written_ = -1;
  int reads_ = 0;
};

}  // namespace fake
