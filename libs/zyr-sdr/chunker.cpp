/*
 * Counts passing read failures for the live sources and moves carried-over samples and bytes into
 * blocks.
 */
#include "zyr-sdr/chunker.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace zyr::sdr {

std::optional<SourceError> ReadHealth::on_passing_failure(std::string_view why, const FailureLog& log, bool warn) {
  ++consecutive_failures;
  // Warning only at the first failure of a run means a long run logs once, always with x1.
  if (consecutive_failures == 1 && warn) {
    log::warn(log.target, "{}SDR read 一過性エラー(継続します) x{}: {}", log.prefix, consecutive_failures, why);
  }
  // Strictly greater: 30 in a row are survived and the 31st returns the stream-lost error. Later
  // failures keep returning it until on_samples resets the count.
  if (consecutive_failures > kMaxPassingFailures) return stream_lost_error();
  return std::nullopt;
}

SourceError stream_lost_error() {
  return SourceError(ErrorKind::Other,
                     fmt::format("SDR readが{}回連続で失敗しました(ストリーム断と判断)", kMaxPassingFailures));
}

std::size_t SampleCarry::drain(std::span<Sample> dst) {
  const std::size_t n = std::min(dst.size(), available());
  // Nothing is erased here; buffer() discards the drained samples only once all of them have been
  // taken.
  std::copy_n(buf_.begin() + std::ptrdiff_t(pos_), n, dst.begin());
  pos_ += n;
  return n;
}

std::vector<std::uint8_t>& ByteCarry::buffer() {
  if (pos_ > 0) {
    // At most one unpaired byte is left when more is asked for.
    buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(pos_));
    pos_ = 0;
  }
  return buf_;
}

std::size_t ByteCarry::drain(std::span<Sample> dst) {
  const std::size_t n = convert_u8_pairs(std::span<const std::uint8_t>(buf_).subspan(pos_), dst);
  pos_ += 2 * n;
  return n;
}

}  // namespace zyr::sdr
