/*
 * Plays the RTL2832U end of vendor control transfers for tests. Each transfer is logged, checked
 * against injected failure rules, then routed by its index: to the I2C master (0x0610 write,
 * 0x0600 read), to register blocks 1 and 2, or to a demodulator page, with registers kept in maps
 * keyed by block or page and address. I2C devices sit in a map by address, with an EEPROM model at
 * 0xa0 from the start; devices behind the repeater answer only while bit 0x08 of page 1 register
 * 0x01 is set. writes() and the matchers decode the same encoding back for assertions, and one
 * mutex guards all state.
 */
#include "support/fake_rtl2832u.hpp"

namespace fake {

namespace {

using zyr::usb::ErrorCode;

// EEPROM on the I2C master, reachable without the repeater.
class FakeEeprom final : public I2cSlave {
 public:
  // Unwritten bytes read as 0xff; add_dongle then sets byte 7 through set_eeprom_byte.
  FakeEeprom() { bytes.fill(0xff); }
  void write(std::span<const std::uint8_t> data) override {
    if (data.empty()) return;
    pointer = data[0];
    // The first byte sets the pointer and the rest are stored from there. The uint8 cast wraps the
    // pointer at 256, and reads continue from wherever the last access left it.
    for (std::size_t i = 1; i < data.size(); ++i) bytes[std::uint8_t(pointer++)] = data[i];
  }
  void read(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = bytes[std::uint8_t(pointer++)];
  }
  bool behind_repeater() const override { return false; }
  std::array<std::uint8_t, 256> bytes{};
  std::uint8_t pointer = 0;
};

// Block indices carry block 1 or 2 in the high byte and 0x10 (write) or 0x00 (read) in the low
// byte: 0x0110 writes block 1, and 0x0200 reads block 2.
bool is_block_index(std::uint16_t index, bool write) {
  const std::uint8_t block = std::uint8_t(index >> 8);
  return (block == 1 || block == 2) && (index & 0xff) == (write ? 0x10 : 0x00);
}

// Demodulator indices are below 0x100 and hold the page, with bit 0x10 set for a write: 0x11
// writes page 1, while 0x01 and 0x0a read pages 1 and 0x0a.
bool is_demod_index(std::uint16_t index, bool write) {
  if (index >= 0x100) return false;
  return write ? (index & 0x10) != 0 : (index & 0x10) == 0;
}

// Unrouted or refused requests fail with the same Pipe error that a failure rule can inject.
zyr::usb::Result<std::size_t> stall() { return std::unexpected(zyr::usb::make_error(ErrorCode::Pipe)); }

}  // namespace

RegWrite block_write(std::uint8_t block, std::uint16_t addr, std::vector<std::uint8_t> bytes) {
  return RegWrite{RegWrite::Kind::Block, block, addr, std::move(bytes)};
}

RegWrite demod_write(std::uint8_t page, std::uint16_t addr, std::vector<std::uint8_t> bytes) {
  return RegWrite{RegWrite::Kind::Demod, page, addr, std::move(bytes)};
}

// The EEPROM sits at I2C address 0xa0 from construction, outside the repeater, so it answers
// before any tuner is attached.
FakeRtl2832u::FakeRtl2832u() { i2c_[0xa0] = std::make_shared<FakeEeprom>(); }

void FakeRtl2832u::attach_i2c(std::uint8_t address, std::shared_ptr<I2cSlave> slave) {
  std::lock_guard lock(mu_);
  i2c_[address] = std::move(slave);
}

void FakeRtl2832u::set_eeprom_byte(std::size_t i, std::uint8_t v) {
  std::lock_guard lock(mu_);
  static_cast<FakeEeprom&>(*i2c_[0xa0]).bytes[i] = v;
}

void FakeRtl2832u::fail_when(std::function<bool(const Transfer&)> match, zyr::usb::Error error, int times) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{std::move(match), std::move(error), times});
}

void FakeRtl2832u::clear_failures() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

// Rules are tried in insertion order and the first match wins. A times of −1 never counts down,
// while a positive count reaches 0 and the rule then stops matching. With no match a value is
// returned, which the callers treat as a pass.
zyr::usb::Result<std::size_t> FakeRtl2832u::failure(const Transfer& t) {
  for (auto& r : rules_) {
    if (r.times != 0 && r.match(t)) {
      if (r.times > 0) --r.times;
      return std::unexpected(r.error);
    }
  }
  return std::size_t(0);
}

bool FakeRtl2832u::repeater_on() const { return demod_reg(1, 0x01) & 0x08; }

zyr::usb::Result<std::size_t> FakeRtl2832u::control_out(std::uint8_t request_type, std::uint8_t request,
                                                        std::uint16_t value, std::uint16_t index,
                                                        std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  Transfer t{true, value, index, std::vector<std::uint8_t>(data.begin(), data.end())};
  // The transfer is logged before any check, so stalled and failed OUT transfers still appear in
  // transfers() and writes().
  log_.push_back(t);
  if (request_type != zyr::usb::kVendorOut || request != 0) return stall();
  if (auto f = failure(t); !f) return f;

  if (index == 0x0610) {
    auto it = i2c_.find(std::uint8_t(value));
    if (it == i2c_.end()) return stall();  // nobody acknowledges the address
    // The repeater bit is read from the map directly because mu_ is already held and repeater_on()
    // would lock it again. A device behind the repeater stalls while bit 0x08 of page 1 register
    // 0x01 is clear.
    if (it->second->behind_repeater() && !(demod_regs_[{1, 0x01}] & 0x08)) return stall();
    it->second->write(data);
    return data.size();
  }
  if (is_block_index(index, true)) {
    // Multi-byte writes fill consecutive registers: two bytes at value land at value and value +
    // 1.
    for (std::size_t i = 0; i < data.size(); ++i) block_regs_[{std::uint8_t(index >> 8), std::uint16_t(value + i)}] = data[i];
    return data.size();
  }
  // The value carries the register in its high byte and must have 0x20 in its low byte, so index
  // 0x11 with value 0x0120 writes page 1 register 0x01. The register number wraps at 256.
  if (is_demod_index(index, true) && (value & 0xff) == 0x20) {
    const std::uint8_t page = std::uint8_t(index & ~0x10);
    for (std::size_t i = 0; i < data.size(); ++i) demod_regs_[{page, std::uint8_t((value >> 8) + i)}] = data[i];
    return data.size();
  }
  return stall();
}

zyr::usb::Result<std::size_t> FakeRtl2832u::control_in(std::uint8_t request_type, std::uint8_t request,
                                                       std::uint16_t value, std::uint16_t index,
                                                       std::span<std::uint8_t> data) {
  std::lock_guard lock(mu_);
  Transfer t{false, value, index, {}};
  // Unlike OUT transfers, IN transfers are logged at the end so the record can hold the returned
  // bytes; early stalls and injected failures are logged without data.
  if (request_type != zyr::usb::kVendorIn || request != 0) {
    log_.push_back(t);
    return stall();
  }
  if (auto f = failure(t); !f) {
    log_.push_back(t);
    return f;
  }
  // Stays a stall for unknown indices, absent I2C addresses, and reads of a device behind the
  // repeater while it is off.
  zyr::usb::Result<std::size_t> result = stall();
  if (index == 0x0600) {
    auto it = i2c_.find(std::uint8_t(value));
    if (it != i2c_.end() && !(it->second->behind_repeater() && !(demod_regs_[{1, 0x01}] & 0x08))) {
      it->second->read(data);
      result = data.size();
    }
  } else if (is_block_index(index, false)) {
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = block_regs_[{std::uint8_t(index >> 8), std::uint16_t(value + i)}];
    result = data.size();
  } else if (is_demod_index(index, false) && (value & 0xff) == 0x20) {
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = demod_regs_[{std::uint8_t(index), std::uint8_t((value >> 8) + i)}];
    result = data.size();
  }
  if (result) t.data.assign(data.begin(), data.end());
  log_.push_back(t);
  return result;
}

std::vector<Transfer> FakeRtl2832u::transfers() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<RegWrite> FakeRtl2832u::writes() const {
  std::lock_guard lock(mu_);
  std::vector<RegWrite> out;
  for (const auto& t : log_) {
    if (!t.out) continue;
    if (t.index == 0x0610) {
      if (t.data.empty()) continue;
      // An I2C write's first byte is the register pointer; a pointer-only write decodes with empty
      // bytes, and an empty write is skipped.
      out.push_back(RegWrite{RegWrite::Kind::I2c, std::uint8_t(t.value), t.data[0],
                             std::vector<std::uint8_t>(t.data.begin() + 1, t.data.end())});
    } else if (is_block_index(t.index, true)) {
      out.push_back(block_write(std::uint8_t(t.index >> 8), t.value, t.data));
    } else if (is_demod_index(t.index, true)) {
      // The page is the index without the write bit, and the register is the value's high byte.
      out.push_back(demod_write(std::uint8_t(t.index & ~0x10), std::uint16_t(t.value >> 8), t.data));
    }
  }
  return out;
}

std::vector<RegWrite> FakeRtl2832u::demod_writes() const {
  std::vector<RegWrite> out;
  // Takes the lock only through writes(), so no lock is held while filtering.
  for (auto& w : writes()) {
    if (w.kind == RegWrite::Kind::Demod) out.push_back(std::move(w));
  }
  return out;
}

void FakeRtl2832u::clear_log() {
  std::lock_guard lock(mu_);
  log_.clear();
}

std::uint8_t FakeRtl2832u::block_reg(std::uint8_t block, std::uint16_t addr) const {
  std::lock_guard lock(mu_);
  auto it = block_regs_.find({block, addr});
  // Registers never written read as 0.
  return it == block_regs_.end() ? 0 : it->second;
}

std::uint8_t FakeRtl2832u::demod_reg(std::uint8_t page, std::uint8_t addr) const {
  std::lock_guard lock(mu_);
  auto it = demod_regs_.find({page, addr});
  return it == demod_regs_.end() ? 0 : it->second;
}

// Each matcher rebuilds the index and value encoding that control_out and control_in decode, so
// is_demod_write(1, 0x01) matches index 0x11 with value 0x0120.
std::function<bool(const Transfer&)> is_demod_write(std::uint8_t page, std::uint8_t addr) {
  return [=](const Transfer& t) {
    return t.out && t.index == std::uint16_t(page | 0x10) && t.value == std::uint16_t((addr << 8) | 0x20);
  };
}

std::function<bool(const Transfer&)> is_demod_read(std::uint8_t page, std::uint8_t addr) {
  return [=](const Transfer& t) { return !t.out && t.index == page && t.value == std::uint16_t((addr << 8) | 0x20); };
}

std::function<bool(const Transfer&)> is_i2c_read(std::uint8_t address) {
  return [=](const Transfer& t) { return !t.out && t.index == 0x0600 && t.value == address; };
}

std::function<bool(const Transfer&)> is_i2c_write(std::uint8_t address) {
  return [=](const Transfer& t) { return t.out && t.index == 0x0610 && t.value == address; };
}

}  // namespace fake
