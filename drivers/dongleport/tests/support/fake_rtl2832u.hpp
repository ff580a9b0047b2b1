#pragma once
// A register-level RTL2832U behind the fake USB backend: vendor control transfers land in
// the USB and system register blocks, the demodulator pages and the I2C master (EEPROM at
// 0xa0, the tuner behind the repeater), and every transfer is recorded.

#include "platform/usb/fake.hpp"
#include "support/fake_r82xx.hpp"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace fake {

struct Transfer {
  bool out = false;  // host to device
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::vector<std::uint8_t> data;  // sent, or returned
};

// A decoded write: to a register block, a demodulator page or an I2C device.
struct RegWrite {
  enum class Kind { Block, Demod, I2c } kind;
  std::uint8_t where;  // block, page or I2C address
  std::uint16_t addr;  // register (for I2C: the first register)
  std::vector<std::uint8_t> bytes;
  bool operator==(const RegWrite&) const = default;
};

RegWrite block_write(std::uint8_t block, std::uint16_t addr, std::vector<std::uint8_t> bytes);
RegWrite demod_write(std::uint8_t page, std::uint16_t addr, std::vector<std::uint8_t> bytes);

class FakeRtl2832u final : public zyr::usb::fake::ControlHandler {
 public:
  FakeRtl2832u();

  zyr::usb::Result<std::size_t> control_in(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                           std::uint16_t index, std::span<std::uint8_t> data) override;
  zyr::usb::Result<std::size_t> control_out(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                            std::uint16_t index, std::span<const std::uint8_t> data) override;

  void attach_i2c(std::uint8_t address, std::shared_ptr<I2cSlave> slave);
  void set_eeprom_byte(std::size_t i, std::uint8_t v);

  // Transfers matching `match` fail with `error`, `times` times (-1: always).
  void fail_when(std::function<bool(const Transfer&)> match, zyr::usb::Error error, int times = -1);
  void clear_failures();

  std::vector<Transfer> transfers() const;
  // The writes among the transfers, decoded, in order.
  std::vector<RegWrite> writes() const;
  std::vector<RegWrite> demod_writes() const;
  void clear_log();

  std::uint8_t block_reg(std::uint8_t block, std::uint16_t addr) const;
  std::uint8_t demod_reg(std::uint8_t page, std::uint8_t addr) const;
  bool repeater_on() const;

 private:
  zyr::usb::Result<std::size_t> failure(const Transfer& t);

  mutable std::mutex mu_;
  std::vector<Transfer> log_;
  std::map<std::pair<std::uint8_t, std::uint16_t>, std::uint8_t> block_regs_;
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::uint8_t> demod_regs_;
  std::map<std::uint8_t, std::shared_ptr<I2cSlave>> i2c_;
  struct Rule {
    std::function<bool(const Transfer&)> match;
    zyr::usb::Error error;
    int times;
  };
  std::vector<Rule> rules_;
};

// Transfer matchers for failure rules.
std::function<bool(const Transfer&)> is_demod_write(std::uint8_t page, std::uint8_t addr);
std::function<bool(const Transfer&)> is_demod_read(std::uint8_t page, std::uint8_t addr);
std::function<bool(const Transfer&)> is_i2c_read(std::uint8_t address);
std::function<bool(const Transfer&)> is_i2c_write(std::uint8_t address);

}  // namespace fake
