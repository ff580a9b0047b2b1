// The HackRF driver's pure parts: serial texts and matching, the configuration ranges, the
// error texts that reach the user, and the ppm-corrected tuning frequency.

#include "zyr-sdr/hackrf_board.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zyr-sdr/hackrf.hpp"

namespace zyr::sdr {
namespace {

// Every bit of the serial set. `serial_of` shifts by 64, so a serial has at least 128 bits. This
// is the largest value a 32-digit text can name.
constexpr HackRfSerial kAllOnes = ~HackRfSerial(0);

// Builds a serial from two 64-bit halves: `high` goes into the upper 64 bits and `low` is ORed
// into the lower ones. For example, (0, 0x457863c82e6c4f1f) fills only the low half.
HackRfSerial serial_of(std::uint64_t high, std::uint64_t low) { return (HackRfSerial(high) << 64) | low; }

// The accepted form is hex digits in either case, with at most one leading plus and whitespace
// trimmed from both ends, including Unicode ideographic spaces. Rejected forms are a 0x prefix,
// inner spaces, a minus, a doubled sign, a lone sign, an empty or blank text, and any value above
// 128 bits. Leading zeros beyond 32 digits pass while the value still fits.
TEST(HackRfSerialText, ParsesTrimmedHexadecimal) {
  struct Case {
    std::string text;
    std::optional<HackRfSerial> want;
  };
  const std::vector<Case> cases = {
      {"1234", 0x1234},
      {"  1234\t\n", 0x1234},
      {"\xe3\x80\x80"
       "1a2B\xe3\x80\x80",
       0x1a2b},  // ideographic spaces around it
      {"+ff", 0xff},
      {"0000000000000000457863c82e6c4f1f", serial_of(0, 0x457863c82e6c4f1fULL)},
      {"ffffffffffffffffffffffffffffffff", kAllOnes},
      {"0ffffffffffffffffffffffffffffffff", kAllOnes},      // a leading zero is no overflow
      {"100000000000000000000000000000000", std::nullopt},  // 129 bits
      {"0x1234", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"12 34", std::nullopt},
      {"12g4", std::nullopt},
  };
  for (const auto& c : cases) {
    // The text is printed in quotes so that a failing whitespace case shows its spaces.
    EXPECT_EQ(parse_hackrf_serial(c.text), c.want) << '"' << c.text << '"';
  }
}

// Formatting zero-pads to 32 lower-case digits, so 0x1234 gets 28 leading zeros.
TEST(HackRfSerialText, FormatsThirtyTwoLowerCaseDigits) {
  EXPECT_EQ(format_hackrf_serial(0x1234), "00000000000000000000000000001234");
  const HackRfSerial s = serial_of(0x0123456789abcdefULL, 0xfedcba9876543210ULL);
  EXPECT_EQ(format_hackrf_serial(s), "0123456789abcdeffedcba9876543210");
  // The 32-digit text parses back to the same value, so formatting and parsing form a round trip.
  EXPECT_EQ(parse_hackrf_serial(format_hackrf_serial(s)), s);
}

// Names are keyed by USB product id, and an unknown product gives no name. Support needs both the
// vendor id and a known product: 0x1d51 is refused even with the One's product.
TEST(HackRfBoards, SupportedBoardsAndNames) {
  EXPECT_EQ(hackrf_board_name(0x6089), "HackRF One / HackRF Pro");
  EXPECT_EQ(hackrf_board_name(0x604b), "HackRF Jawbreaker");
  EXPECT_EQ(hackrf_board_name(0xcc15), "rad1o");
  EXPECT_EQ(hackrf_board_name(0x6088), std::nullopt);
  EXPECT_TRUE(is_supported_hackrf(0x1d50, 0xcc15));
  EXPECT_FALSE(is_supported_hackrf(0x1d51, 0x6089));
}

// `find_hackrf_board` gives the index of the first listed board whose product is supported and
// whose serial text parses to the wanted value. Entry 0 has no serial, entry 1 an unknown product
// and entry 2 unparsable text. Entry 3 trims and folds case to 0xabcd, so it wins over entry 4,
// which matches too.
TEST(HackRfBoards, FirstSupportedBoardWithTheSerialIsChosen) {
  const std::vector<HackRfListedBoard> boards = {
      {0x6089, std::nullopt},                                                 // no serial string
      {0x1234, "abcd"},                                                       // not a HackRF
      {0x6089, "not hex"},    {0x604b, " 000000000000000000000000000ABCD "},  // upper case, spaces
      {0xcc15, "abcd"},                                                       // a second match
  };
  EXPECT_EQ(find_hackrf_board(boards, 0xabcd), 3u);
  EXPECT_EQ(find_hackrf_board(boards, 0xabce), std::nullopt);
  // An empty list yields no index rather than failing.
  EXPECT_EQ(find_hackrf_board({}, 0xabcd), std::nullopt);
}

// Each error kind and each stream state and transfer failure maps to a fixed text. `context`
// prepends "<context>: " to the text.
TEST(HackRfErrors, TextsAsTheUserSeesThem) {
  using F = HackRfTransferFailure;
  using S = HackRfStreamState;
  const std::vector<std::pair<HackRfError, std::string>> cases = {
      {HackRfError::not_found(), "no matching HackRF device found"},
      {HackRfError::closed(), "HackRF device is closed"},
      {HackRfError::busy(), "HackRF device or USB resource is busy"},
      {HackRfError::unsupported(), "operation is unsupported"},
      {HackRfError::invalid_config("lna_db", "refused"), "invalid configuration for lna_db: refused"},
      {HackRfError::usb("Pipe error"), "USB error: Pipe error"},
      {HackRfError::stream(S::Closed), "stream closed: RX stream is closed"},
      {HackRfError::stream(S::Stopped), "stream closed: RX stream is stopped"},
      {HackRfError::stream(S::NoUsbQueue), "stream closed: RX stream has no USB queue"},
      {HackRfError::stream(S::OddLength), "stream closed: completion length is not a whole number of IQ samples"},
      {HackRfError::stream(S::Oversized), "stream closed: completion length exceeds the submitted buffer"},
      {HackRfError::transfer(F::Stalled), "USB transfer error: endpoint stalled"},
      {HackRfError::transfer(F::Disconnected).context("receive HackRF USB transfer"),
       "receive HackRF USB transfer: USB transfer error: device disconnected"},
      {HackRfError::transfer(F::HardwareFault), "USB transfer error: hardware fault or protocol violation"},
      {HackRfError::transfer(F::InvalidArgument), "USB transfer error: invalid or unsupported argument"},
      {HackRfError::transfer(F::Cancelled), "USB transfer error: transfer was cancelled"},
      {HackRfError::transfer(F::Unknown, -1003), "USB transfer error: unknown (-1003)"},
      {HackRfError::busy().context("opening HackRF USB device"),
       "opening HackRF USB device: HackRF device or USB resource is busy"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text);
  // Adding context changes only the text; the kind stays Busy.
  EXPECT_EQ(HackRfError::busy().context("x").kind(), HackRfError::Kind::Busy);

  // Conversion to the source error keeps the text and maps a not-found error to the generic kind
  // Other.
  const SourceError s = hackrf_error_text(HackRfError::not_found());
  EXPECT_EQ(s.kind, ErrorKind::Other);
  EXPECT_EQ(s.message, "no matching HackRF device found");
}

TEST(HackRfConfigRanges, BothEndsAreInclusive) {
  const std::string freq = "invalid configuration for frequency_hz: must be between 1 MHz and 6 GHz inclusive";
  const std::string rate = "invalid configuration for sample_rate_hz: must be between 2 MHz and 20 MHz inclusive";
  struct Case {
    std::uint64_t frequency;
    std::uint32_t rate;
    std::string want;  // empty: accepted
  };
  // Exactly 1 MHz and 6 GHz, and exactly 2 MHz and 20 MHz, pass; one hertz past either end fails.
  // In the last case both values are out of range and only the frequency is reported.
  const std::vector<Case> cases = {
      {1000000, 2000000, ""},     {6000000000, 20000000, ""},  {999999, 2000000, freq}, {6000000001, 2000000, freq},
      {100000000, 1999999, rate}, {100000000, 20000001, rate}, {500000, 1000000, freq},  // the frequency is told first
  };
  for (const auto& c : cases) {
    HackRfConfig config;
    config.frequency_hz = c.frequency;
    config.sample_rate_hz = c.rate;
    auto r = validate_hackrf_config(config);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.frequency << " " << c.rate;
    } else {
      // The ASSERT stops the case before `r.error()` is read on an accepted result.
      ASSERT_FALSE(r.has_value()) << c.frequency << " " << c.rate;
      EXPECT_EQ(r.error().text(), c.want);
      EXPECT_EQ(r.error().kind(), HackRfError::Kind::InvalidConfig);
    }
  }
}

TEST(HackRfTuning, CorrectsTheCrystalByTuning) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double center, ppm;
    std::uint64_t want;
  };
  // The tuned frequency is center / (1 + ppm × 1e-6), rounded. With +10 ppm, 100000000 / 1.00001 =
  // 99999000.01 gives 99999000; with −10 ppm it gives 100001000. A non-finite ppm or a
  // non-positive factor leaves the centre unchanged. 2.5 rounds up to 3, and 1e30 saturates at the
  // largest uint64.
  const std::vector<Case> cases = {
      {100000000.0, 10.0, 99999000},  // 100000000 / 1.00001, rounded
      {100000000.0, -10.0, 100001000},
      {100000000.0, 0.0, 100000000},
      {100000000.0, -1000000.0, 100000000},  // 1 + ppm × 1e-6 is not positive: no correction
      {100000000.0, -2000000.0, 100000000},
      {100000000.0, nan, 100000000},
      {100000000.0, inf, 100000000},
      {2.5, 0.0, 3},  // halves away from zero
      {1e30, 0.0, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(hackrf_tuning_frequency(c.center, c.ppm), c.want) << c.center << " " << c.ppm;
}

}  // namespace
}  // namespace zyr::sdr
