#pragma once
// A fake SpyServer on 127.0.0.1 (ephemeral port), written from the protocol's wire tables:
// little-endian 32-bit fields, 8-byte client command headers, 20-byte server message headers.
// Each accepted connection runs a script on its own thread; what the client sends is parsed
// into commands and kept for the test.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace zyr::sdr::spyserver::testing {

// ---- Server-side encoding ----------------------------------------------------------------

inline constexpr std::uint32_t kVersion = 0x020006A4;  // major 2 in the top byte

// Message types.
inline constexpr std::uint32_t kDeviceInfo = 0;
inline constexpr std::uint32_t kClientSync = 1;
inline constexpr std::uint32_t kUint8 = 100;
inline constexpr std::uint32_t kInt16 = 101;
inline constexpr std::uint32_t kInt24 = 102;
inline constexpr std::uint32_t kFloat = 103;

// Setting numbers of SET_SETTING.
inline constexpr std::uint32_t kStreamingMode = 0;
inline constexpr std::uint32_t kStreamingEnabled = 1;
inline constexpr std::uint32_t kGain = 2;
inline constexpr std::uint32_t kIqFormat = 100;
inline constexpr std::uint32_t kIqFrequency = 101;
inline constexpr std::uint32_t kIqDecimation = 102;
inline constexpr std::uint32_t kIqDigitalGain = 103;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v);

// DEVICE_INFO's twelve values in wire order.
struct Device {
  std::uint32_t device_type = 1;
  std::uint32_t device_serial = 0x12345678;
  std::uint32_t maximum_sample_rate = 10000000;
  std::uint32_t maximum_bandwidth = 8000000;
  std::uint32_t decimation_stage_count = 9;
  std::uint32_t gain_stage_count = 22;
  std::uint32_t maximum_gain_index = 21;
  std::uint32_t minimum_frequency = 24000000;
  std::uint32_t maximum_frequency = 1800000000;
  std::uint32_t resolution = 12;
  std::uint32_t minimum_iq_decimation = 0;
  std::uint32_t forced_iq_format = 0;
};

// CLIENT_SYNC's nine values in wire order.
struct Sync {
  std::uint32_t can_control = 1;
  std::uint32_t gain = 5;
  std::uint32_t device_center_frequency = 429000000;
  std::uint32_t iq_center_frequency = 429000000;
  std::uint32_t fft_center_frequency = 429000000;
  std::uint32_t minimum_iq_center_frequency = 24000000;
  std::uint32_t maximum_iq_center_frequency = 1800000000;
  std::uint32_t minimum_fft_center_frequency = 24000000;
  std::uint32_t maximum_fft_center_frequency = 1800000000;
};

// One message: the 20-byte header (ProtocolID, MessageType = type | flags << 16,
// StreamType, SequenceNumber, BodySize) and the body.
std::vector<std::uint8_t> message(std::uint32_t type, std::uint32_t sequence, std::span<const std::uint8_t> body,
                                  std::uint32_t flags = 0, std::uint32_t protocol_id = kVersion);
std::vector<std::uint8_t> device_body(const Device& d);
std::vector<std::uint8_t> sync_body(const Sync& s);
std::vector<std::uint8_t> device_message(const Device& d);
std::vector<std::uint8_t> sync_message(const Sync& s);

// The raw stream every fake connection sends: component c (0 = I, 1 = Q) of sample k, as a
// signed 16-bit value.
std::int16_t raw_i16(std::size_t k, int c);
// The same component as the client must deliver it from an INT16_IQ message without gain.
float expected_i16(std::size_t k, int c);

// ---- What the client sent ----------------------------------------------------------------

struct ClientCommand {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> body;
  // 32-bit word `i` of the body.
  std::uint32_t word(std::size_t i) const;
  bool is_setting(std::uint32_t setting) const { return type == 2 && body.size() >= 4 && word(0) == setting; }
};

// ---- Connections -------------------------------------------------------------------------

class Peer {
 public:
  Peer(int fd, int index, const std::atomic<bool>& stopping);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int index() const { return index_; }
  bool stopping() const { return stopping_.load(); }

  // Sends everything; false once the client or the server is gone.
  bool send(std::span<const std::uint8_t> bytes);
  // Sends `bytes` in pieces of the given sizes (the rest last), `gap` apart.
  bool send_in_parts(std::span<const std::uint8_t> bytes, std::initializer_list<std::size_t> sizes,
                     std::chrono::milliseconds gap);
  // Sleeps, ending early when the server stops.
  void pause(std::chrono::milliseconds d) const;
  // Waits until the server stops or the client closes.
  void hold() const;

  // Waits for the client's HELLO / for SET_SETTING STREAMING_ENABLED 1.
  bool wait_for_hello(std::chrono::milliseconds timeout) const;
  bool wait_for_streaming(std::chrono::milliseconds timeout) const;
  // Waits until `n` commands arrived.
  bool wait_for_commands(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_client_close(std::chrono::milliseconds timeout) const;

  std::vector<std::uint8_t> received() const;
  std::vector<ClientCommand> commands() const;

  // Shuts the connection down (the client reads its end).
  void close();

 private:
  void read_loop();
  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const;

  int fd_;
  int index_;
  const std::atomic<bool>& stopping_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::uint8_t> received_;
  std::size_t parsed_ = 0;
  std::vector<ClientCommand> commands_;
  bool client_closed_ = false;
  bool server_closed_ = false;
  std::thread reader_;
};

// Sends an INT16 (or other) IQ stream of the raw values above.
struct StreamPlan {
  std::uint32_t type = kInt16;
  std::size_t samples_per_message = 4096;
  std::size_t messages = std::numeric_limits<std::size_t>::max();
  std::size_t first_sample = 0;
  std::uint32_t flags = 0;
  // SequenceNumber of message m (default m).
  std::function<std::uint32_t(std::size_t m)> sequence;
  // Extra bytes sent before message m (other message types, for instance).
  std::function<std::vector<std::uint8_t>(std::size_t m)> before;
};
// Returns the messages sent (fewer when the client went away).
std::size_t stream(Peer& peer, const StreamPlan& plan);

// The usual opening of a connection: wait for HELLO, send DEVICE_INFO and CLIENT_SYNC, wait
// for the settings and answer them with another CLIENT_SYNC. False when the client left.
bool greet(Peer& peer, const Device& device = {}, const Sync& sync = {});

class FakeSpyServer {
 public:
  using Script = std::function<void(Peer&)>;
  explicit FakeSpyServer(Script script);
  ~FakeSpyServer();

  std::uint16_t port() const { return port_; }
  int connections() const;
  bool wait_for_connections(int n, std::chrono::milliseconds timeout) const;
  // Connection `index` (waits for it up to 5 s); null when it never came.
  std::shared_ptr<Peer> peer(int index) const;
  // When connection `index` was accepted.
  std::chrono::steady_clock::time_point accepted_at(int index) const;

 private:
  void accept_loop();

  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<Peer>> peers_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;
  std::vector<std::thread> scripts_;
  std::thread acceptor_;
};

// What the source reports when a server closes the connection without answering.
inline constexpr const char* kClosedSilently =
    "応答の受信: サーバーが応答せずに接続を閉じた（同時接続の上限に達しているか、サーバーが受信機を開けなかった可能性がある）";

}  // namespace zyr::sdr::spyserver::testing
