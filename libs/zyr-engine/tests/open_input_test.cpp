// Opening a radio's input by kind: the kind pairing, the local dongle on the driver's model,
// rtl_tcp without control, the refused driver launch, SpyServer against a server that is not
// one, and the library inputs when their library is absent.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "support/dongle.hpp"
#include "fmt/format.h"
#include "zyr-engine/open_input.hpp"

namespace zyr::engine {
namespace {

using sdr::ErrorKind;

// The whole text that both open_source and default_source_opener return for a device kind and a
// gain kind that disagree; the tests compare it whole, not by prefix.
constexpr std::string_view kMismatch = "デバイス種別とゲイン設定の種別が一致しない";

// The fixed figures are checked back later: the RTL-SDR test expects sample_rate() 2048000.0 and
// center_hz() 100000000.0, and the rtl_tcp log line expects rate=2048000. Tests that need another
// rate or centre overwrite the fields afterwards.
RadioConfig radio(DeviceSelector device, GainConfig gain) {
  RadioConfig r;
  r.id = "r1";
  r.device = std::move(device);
  r.gain = std::move(gain);
  r.center_hz = 100000000;
  r.sample_rate = 2048000;
  return r;
}

// A loopback listener whose one connection is served by `serve` on its own thread.
class OneShotServer {
 public:
  // sin_port is left zero by the value-initialised sockaddr_in, so the kernel picks a free
  // loopback port; getsockname reads it back into port_ for clients. The bind and listen results
  // are only EXPECTed, so a failure is reported but construction goes on.
  explicit OneShotServer(std::function<void(int)> serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread serves at most one connection. If none arrives within 5000 ms, it returns without
    // calling serve. A test whose client never connects therefore still finishes, at worst after
    // that wait.
    thread_ = std::thread([this, serve = std::move(serve)] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
      ::close(c);
    });
  }
  // The thread is joined before the listener is closed, so the poll and accept never run on a
  // closed descriptor.
  ~OneShotServer() {
    join();
    ::close(fd_);
  }
  // joinable() makes a second call harmless. Tests call this to wait until serve has stored its
  // results in their atomics, and the destructor calls it again.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Both waits are 2000 ms, under the server's 5000 ms accept wait, so a client that gives up still
// does so while the server is listening.
sdr::NetTimeouts quick() {
  sdr::NetTimeouts t;
  t.connect_timeout = std::chrono::milliseconds(2000);
  t.header_timeout = std::chrono::milliseconds(2000);
  return t;
}

TEST(OpenInputPairing, MismatchedKindsAreRefusedBeforeAnyDeviceIsTouched) {
  struct Case {
    DeviceSelector device;
    GainConfig gain;
  };
  // The hosts and serials name nothing that exists: reaching them would fail differently.
  const std::vector<Case> cases = {
      {{DeviceSelector::RtlTcp{"host.invalid", 1, false, false}}, {GainConfig::HackRf{}}},
      {{DeviceSelector::RtlSdr{"nope"}}, {GainConfig::SpyServer{}}},
      {{DeviceSelector::HackRf{"1a"}}, {GainConfig::RtlSdr{}}},
      {{DeviceSelector::Airspy{"1a"}}, {GainConfig::Soapy{}}},
      {{DeviceSelector::Soapy{"x", "", {}}}, {GainConfig::Airspy{}}},
      {{DeviceSelector::SpyServer{"host.invalid", 1}}, {GainConfig::RtlSdr{}}},
      {{DeviceSelector::RtlSdr{"nope"}}, {GainConfig::None{}}},
  };
  // The case index is streamed into each assertion so a failure names the pairing. The last case
  // shows that GainConfig::None is refused for a dongle selector.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RadioConfig r = radio(cases[i].device, cases[i].gain);
    auto res = open_source(r);
    ASSERT_FALSE(res.has_value()) << i;
    EXPECT_EQ(res.error().kind, ErrorKind::InvalidInput) << i;
    EXPECT_EQ(res.error().message, kMismatch) << i;
    // The opener hook carries only the message string as its error, so it is compared with
    // kMismatch directly rather than through .message.
    auto hook = default_source_opener()(r);
    ASSERT_FALSE(hook.has_value()) << i;
    EXPECT_EQ(hook.error(), kMismatch) << i;
  }
}

TEST(OpenInputPairing, MatchingKindsPass) {
  // An rtl_tcp device takes the RtlSdr gain kind, and a Cu8 file takes GainConfig::None.
  EXPECT_TRUE(check_kind_pairing(radio({DeviceSelector::RtlTcp{}}, {GainConfig::RtlSdr{}})));
  EXPECT_TRUE(check_kind_pairing(radio({DeviceSelector::SpyServer{}}, {GainConfig::SpyServer{}})));
  EXPECT_TRUE(check_kind_pairing(radio({DeviceSelector::Cu8{"a.cu8"}}, {GainConfig::None{}})));
}

TEST(OpenInputPairing, ReplayIsNotOpenedHere) {
  // The pairing itself passes here (see the test above), so the Unsupported kind comes from
  // open_source declining a Cu8 file rather than from a kind mismatch.
  auto res = open_source(radio({DeviceSelector::Cu8{"a.cu8"}}, {GainConfig::None{}}));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Unsupported);
}

TEST(OpenInputRtlSdr, OpensTheDongleAndLogsTheSetUp) {
  log::CaptureScope capture;
  zyr::usb::fake::FakeBackend backend;
  fake::Dongle dongle = fake::add_dongle(backend);
  // The serial must be one the fake backend registered. The next test asks for a different one and
  // fails at the open step.
  auto res = open_rtl_sdr(radio({DeviceSelector::RtlSdr{"00000001"}}, {GainConfig::RtlSdr{}}), backend);
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ((*res)->sample_rate(), 2048000.0);
  EXPECT_EQ((*res)->center_hz(), 100000000.0);
  // Exactly one Info line under the "zyr_sdr::rtlsdr" target is required; a second log of the same
  // set-up would fail the count.
  EXPECT_EQ(capture.sink().count_at(log::Level::Info,
                                    "RTL-SDR: 開いた serial=00000001 tuner=r820t blog=- rate=2048000 "
                                    "tune=100000000Hz（中心 100000000Hz, 0ppm） gain=Auto bias_t=false direct=false",
                                    "zyr_sdr::rtlsdr"),
            1u);
  EXPECT_EQ(dongle.bulk->open_streams(), 1);
  // Resetting the owning pointer destroys the source, and that must release the one bulk stream
  // counted above.
  res->reset();
  EXPECT_EQ(dongle.bulk->open_streams(), 0);
}

TEST(OpenInputRtlSdr, AMissingDongleFailsAtTheOpenStep) {
  zyr::usb::fake::FakeBackend backend;
  auto res = open_rtl_sdr(radio({DeviceSelector::RtlSdr{"00000009"}}, {GainConfig::RtlSdr{}}), backend);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Other);
  // A serial with no matching device gives kind Other, not NotFound, with the open-step label as a
  // prefix.
  EXPECT_TRUE(res.error().message.starts_with("デバイスを開く: ")) << res.error().message;
}

// The board's settings are refused before the USB driver is asked for anything.
TEST(OpenInputHackRf, SettingChecksInTheirOrder) {
  // The cases follow the check order: LNA, VGA, serial, rate, then the frequency inside the open
  // step. Worked examples: 12 is not a multiple of 8; 48 exceeds 40 and is reported even though
  // VGA 63 is also bad; 31 is odd; 63 exceeds 62. " 0x1A ", "" and "+" are all refused as serials.
  // A centre of 500000 Hz passes every early check and fails only inside the open step.
  struct Case {
    std::uint8_t lna;
    std::uint8_t vga;
    std::string serial;
    std::uint32_t rate;
    std::uint64_t center;
    std::string message;
  };
  const std::string lna = "LNA ゲインは 0〜40 dB の 8 dB 刻み";
  const std::string vga = "VGA ゲインは 0〜62 dB の 2 dB 刻み";
  const std::string serial = "HackRF の serial が 16 進でない";
  const std::string open_step = "デバイスを開く（周波数・サンプルレート・ゲインの設定を含む）: invalid configuration for ";
  const std::vector<Case> cases = {
      {41, 0, "1a", 2400000, 100000000, lna},
      {12, 0, "1a", 2400000, 100000000, lna},
      {48, 63, "1a", 2400000, 100000000, lna},  // LNA before VGA
      {8, 63, "1a", 2400000, 100000000, vga},
      {8, 31, "1a", 2400000, 100000000, vga},
      {8, 20, " 0x1A ", 2400000, 100000000, serial},
      {8, 20, "", 2400000, 100000000, serial},
      {8, 20, "+", 2400000, 100000000, serial},
      {8, 20, "1a", 100, 100000000, "HackRF はこのサンプルレートを受けられない"},
      {8, 20, "1a", 2400000, 500000, open_step + "frequency_hz: must be between 1 MHz and 6 GHz inclusive"},
  };
  for (const Case& c : cases) {
    RadioConfig r = radio({DeviceSelector::HackRf{c.serial}}, {GainConfig::HackRf{false, c.lna, c.vga, false}});
    r.sample_rate = c.rate;
    r.center_hz = c.center;
    auto res = open_source(r);
    ASSERT_FALSE(res.has_value()) << c.message;
    EXPECT_EQ(res.error().message, c.message);
    // Only the frequency case, which fails inside the open step, has kind Other; every setting
    // refused beforehand has kind InvalidInput.
    EXPECT_EQ(res.error().kind, c.message.starts_with(open_step) ? ErrorKind::Other : ErrorKind::InvalidInput)
        << c.message;
  }
}

TEST(OpenInputRtlTcp, WithControlOffNothingIsSent) {
  log::CaptureScope capture;
  std::atomic<long> received{-1};
  OneShotServer server([&](int c) {
    // The 12-byte greeting is the "RTL0" magic followed by two big-endian 32-bit numbers. The
    // client echoes them in its log as tuner=5 gains=29.
    const std::array<std::uint8_t, 12> header{'R', 'T', 'L', '0', 0, 0, 0, 5, 0, 0, 0, 29};
    ::send(c, header.data(), header.size(), MSG_NOSIGNAL);
    // After the header, 64 KiB of sample bytes give the opened source something to read.
    std::vector<std::uint8_t> samples(65536, 127);
    ::send(c, samples.data(), samples.size(), MSG_NOSIGNAL);
    long n = 0;
    std::array<char, 256> buf{};
    // Counts every byte the client sends until it closes or stays silent for 5 s. With control
    // off, the total must stay 0.
    for (;;) {  // until the client closes
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      const ssize_t k = ::recv(c, buf.data(), buf.size(), 0);
      if (k <= 0) break;
      n += k;
    }
    received = n;
  });
  auto res = open_rtl_tcp(radio({DeviceSelector::RtlTcp{"127.0.0.1", server.port(), false, false}}, {GainConfig::RtlSdr{}}),
                          quick());
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ((*res)->sample_rate(), 2048000.0);
  EXPECT_EQ(capture.sink().count_containing(
                fmt::format("rtl_tcp: 開いた port={} tuner=5 gains=29 control=false rate=2048000", server.port())),
            1u);
  // The pause gives the client time to send anything it would send before reset closes the
  // connection. join then waits for the server to see the close and store its count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  res->reset();
  server.join();
  EXPECT_EQ(received.load(), 0);
}

TEST(OpenInputRtlTcp, DriverLaunchIsRefusedWithoutConnecting) {
  std::atomic<bool> connected{false};
  OneShotServer server([&](int) { connected = true; });
  // The two trailing true fields ask for the driver launch, which this environment refuses before
  // any socket is opened.
  auto res = open_rtl_tcp(radio({DeviceSelector::RtlTcp{"127.0.0.1", server.port(), true, true}}, {GainConfig::RtlSdr{}}),
                          quick());
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message, "ドライバーのアプリの起動: この環境では、端末に挿した RTL-SDR は使えない");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(connected.load());
  // Release the listener's wait.
  const int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server.port());
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The connection above wakes the server's poll, so join returns at once instead of after 5 s.
  // serve then sets connected, but it is no longer checked.
  server.join();
  ::close(c);
}

TEST(OpenInputRtlTcp, AServerThatIsNotRtlTcpIsRefused) {
  OneShotServer server([](int c) {
    // "HTTP/1.1 200" is 12 bytes, the length of an rtl_tcp header. The client gets a full header
    // whose first four bytes are not RTL0, rather than a short read. find is used because the
    // message may carry a prefix.
    const std::string hello = "HTTP/1.1 200";
    ::send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
  });
  auto res = open_rtl_tcp(radio({DeviceSelector::RtlTcp{"127.0.0.1", server.port(), false, false}}, {GainConfig::RtlSdr{}}),
                          quick());
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().message.find("rtl_tcp のサーバーではない（先頭が RTL0 でない）"), std::string::npos)
      << res.error().message;
}

TEST(OpenInputSpyServer, AServerThatHangsUpFailsTheOpening) {
  // Takes the client's greeting (so the close is an orderly one) and hangs up without answering.
  OneShotServer server([](int c) {
    std::array<char, 256> buf{};
    pollfd p{c, POLLIN, 0};
    // The loop ends after 200 ms with no data or when the client closes. serve then returns and
    // OneShotServer closes the connection.
    while (::poll(&p, 1, 200) == 1 && ::recv(c, buf.data(), buf.size(), 0) > 0) {
    }
  });
  auto res = open_spy_server(radio({DeviceSelector::SpyServer{"127.0.0.1", server.port()}}, {GainConfig::SpyServer{}}),
                             quick());
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().message.starts_with("応答の受信: サーバーが応答せずに接続を閉じた")) << res.error().message;
}

TEST(OpenInputLibraries, AbsentLibrariesAreRefusedCleanlyAndTheOutcomeIsKept) {
  ::setenv("ZYR_AIRSPY_LIB", "/nonexistent/zyr-test/libairspy.so.0", 1);
  ::setenv("ZYR_SOAPY_LIB", "/nonexistent/zyr-test/libSoapySDR.so.0.8", 1);
  // Only library-loading errors are expected, so this configuration must get through the settings
  // checks that run before the library is loaded.
  RadioConfig air = radio({DeviceSelector::Airspy{"1a"}}, {GainConfig::Airspy{}});
  air.sample_rate = 2500000;
  const RadioConfig soapy = radio({DeviceSelector::Soapy{"rtlsdr", "", {}}}, {GainConfig::Soapy{}});
  // Both attempts must give the same errors, so the first failed load fixes the result for later
  // opens. The Airspy error begins with the variable's assignment; the Soapy one is a fixed
  // NotFound text without the path.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto a = open_source(air);
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(a.error().message.starts_with("ZYR_AIRSPY_LIB=/nonexistent/zyr-test/libairspy.so.0"))
        << a.error().message;
    auto s = open_source(soapy);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(s.error().message, "SoapySDR が見つからない");
  }
}

TEST(OpenInputLibraries, AirspySettingsAreCheckedBeforeTheLibrary) {
  RadioConfig r = radio({DeviceSelector::Airspy{"1a"}}, {GainConfig::Airspy{}});
  // The LNA stage must be 0 to 14, so 15 is refused with the settings message before any library
  // error can arise.
  std::get<GainConfig::Airspy>(r.gain.value).gain.lna = 15;
  auto res = open_source(r);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message, "Airspy のゲインは LNA 0〜14、MIX / VGA 0〜15 の段数で指定する");
}

}  // namespace
}  // namespace zyr::engine
