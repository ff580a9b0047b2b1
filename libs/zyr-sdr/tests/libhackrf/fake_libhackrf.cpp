// A fake libhackrf for the adapter's test, built as a shared library with the library's C entry
// points as its header declares them: boards listed by product id and serial string, every
// setting call logged in order, failures on request, and a streaming thread that runs the
// receive callback with 262144-byte transfers until the callback or hackrf_stop_rx ends it.

#include <libhackrf/hackrf.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libhackrf/fake_libhackrf.hpp"

namespace {

// Size of the one buffer each device owns; every transfer reports this as buffer_length, while
// valid_length carries only the delivered byte count, so a 1000-byte delivery gives 262144 and
// 1000.
constexpr int kTransferBytes = 262144;

struct Board {
  int usb_board_id;
  std::optional<std::string> serial;
};

// One fake_hackrf_deliver request: the bytes copied into each transfer and how many transfers are
// still to be made from them; stream_main counts it down and drops the entry at zero.
struct Pending {
  std::vector<std::uint8_t> bytes;
  int count;
};

// Guards every global here and every hackrf_device field; g_cv is shared by all streaming threads
// and fake_hackrf_deliver, and is notified whenever streaming, exit_called, queue or delivered
// changes.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Board> g_boards;
// Keyed by the entry name without "hackrf_"; an entry stays in force for every later call,
// whatever its arguments, until fake_hackrf_reset.
std::map<std::string, int> g_failures;
std::string g_calls;
// Snapshot handed to the C caller, so the returned pointer stays valid while g_calls keeps
// growing.
std::string g_calls_view;
// Never erased, not even by fake_hackrf_reset, so each name pointer handed out stays valid;
// std::map nodes do not move when others are inserted.
std::map<int, std::string> g_error_names;
// Opened minus closed devices; fake_hackrf_reset leaves it alone, so the test's TearDown check
// covers every reset within a test.
int g_open = 0;
bool g_answers = true;  // the board answers control requests

}  // namespace

// Completes the opaque type the header declares; hackrf_device_list_open allocates one and
// hackrf_close deletes it, and its fields are read and written under g_mu.
struct hackrf_device {
  int index = 0;
  hackrf_sample_block_cb_fn callback = nullptr;
  void* rx_ctx = nullptr;
  std::thread streamer;
  // Stays true after a stop, so hackrf_is_streaming can tell a stream that never started from one
  // that ended.
  bool thread_started = false;
  bool streaming = false;    // transfers flow
  bool exit_called = false;  // stopped by hackrf_stop_rx or by the callback
  std::vector<Pending> queue;
  int delivered = 0;  // transfers the callback took, for fake_hackrf_deliver
  // Every transfer points into this same storage, which the next transfer overwrites.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kTransferBytes);
};

namespace {

// Set by the latest hackrf_start_rx and cleared when that device closes, so deliveries never reach
// a deleted device.
hackrf_device* g_streaming_device = nullptr;  // the device fake_hackrf_deliver feeds

// The caller must hold g_mu.
void log_call(const std::string& line) {
  g_calls += line;
  g_calls += '\n';
}

// The configured failure of `entry`, if any; logs the call.
std::optional<int> called(const std::string& entry, const std::string& args = {}) {
  // Takes g_mu itself, so callers must not already hold it.
  std::lock_guard lock(g_mu);
  log_call(args.empty() ? entry : entry + " " + args);
  auto it = g_failures.find(entry);
  if (it == g_failures.end()) return std::nullopt;
  return it->second;
}

int setting(const std::string& entry, const std::string& args) {
  return called(entry, args).value_or(HACKRF_SUCCESS);
}

// Body of each device's streaming thread, started by hackrf_start_rx and joined by stop_thread.
// After fake_hackrf_end_stream clears streaming without setting exit_called, the thread keeps
// waiting here until a stop or close.
void stream_main(hackrf_device* dev) {
  std::unique_lock lock(g_mu);
  for (;;) {
    g_cv.wait(lock, [&] { return dev->exit_called || (dev->streaming && !dev->queue.empty()); });
    // Checked first, so a stop wins over transfers still queued.
    if (dev->exit_called) return;
    Pending& p = dev->queue.front();
    // Only the pending bytes are replaced; a 1000-byte delivery after a full one leaves bytes 1000
    // onward from the earlier transfer.
    std::memcpy(dev->buffer.data(), p.bytes.data(), p.bytes.size());
    hackrf_transfer t{};
    t.device = dev;
    t.buffer = dev->buffer.data();
    t.buffer_length = kTransferBytes;
    t.valid_length = static_cast<int>(p.bytes.size());
    t.rx_ctx = dev->rx_ctx;
    // A request with count 20 yields 20 transfers from one entry and is erased after the
    // twentieth.
    if (--p.count == 0) dev->queue.erase(dev->queue.begin());
    const auto callback = dev->callback;
    // The callback runs without g_mu, so it can call entry points that lock it, such as
    // hackrf_is_streaming, without deadlocking on the non-recursive mutex.
    lock.unlock();
    const int r = callback(&t);  // as libusb's event thread would, without the library's lock
    lock.lock();
    // Counted only after the callback returns, so fake_hackrf_deliver returns once the callback
    // has finished with each transfer.
    ++dev->delivered;
    // A nonzero return ends streaming as a stop does, and hackrf_is_streaming then reports
    // EXIT_CALLED.
    if (r != 0) {
      dev->streaming = false;
      dev->exit_called = true;
    }
    g_cv.notify_all();
  }
}

// The caller holds `lock`; it is released during the join because the thread needs g_mu to see
// exit_called or to finish a callback. A thread never started, or already joined, is not joinable,
// so repeated stops do nothing more.
void stop_thread(hackrf_device* dev, std::unique_lock<std::mutex>& lock) {
  dev->exit_called = true;
  dev->streaming = false;
  g_cv.notify_all();
  if (dev->streamer.joinable()) {
    lock.unlock();
    dev->streamer.join();
    lock.lock();
  }
}

}  // namespace

// ---- control -------------------------------------------------------------------------------

extern "C" {

void fake_hackrf_reset(void) {
  std::lock_guard lock(g_mu);
  g_boards.clear();
  g_failures.clear();
  g_calls.clear();
  g_answers = true;
}

void fake_hackrf_add_board(int usb_board_id, const char* serial) {
  std::lock_guard lock(g_mu);
  g_boards.push_back(Board{usb_board_id, serial ? std::optional<std::string>(serial) : std::nullopt});
}

void fake_hackrf_fail(const char* entry, int code) {
  std::lock_guard lock(g_mu);
  g_failures[entry] = code;
}

const char* fake_hackrf_calls(void) {
  std::lock_guard lock(g_mu);
  g_calls_view = g_calls;
  return g_calls_view.c_str();
}

// Returns 0 without queueing when no device was started, its streaming has ended, or count is not
// positive. Otherwise blocks until the callback took `count` transfers or streaming ended; if the
// callback returns nonzero on the third of five, this returns 3.
int fake_hackrf_deliver(const std::uint8_t* bytes, int length, int count) {
  std::unique_lock lock(g_mu);
  hackrf_device* dev = g_streaming_device;
  if (dev == nullptr || !dev->streaming || count <= 0) return 0;
  const int before = dev->delivered;
  dev->queue.push_back(Pending{std::vector<std::uint8_t>(bytes, bytes + length), count});
  g_cv.notify_all();
  g_cv.wait(lock, [&] { return dev->delivered - before >= count || !dev->streaming; });
  // Leftover transfers of an ended stream are dropped rather than handed out later.
  dev->queue.clear();
  return dev->delivered - before;
}

void fake_hackrf_end_stream(int unplugged) {
  std::lock_guard lock(g_mu);
  if (unplugged) g_answers = false;
  // exit_called stays false, so hackrf_is_streaming then reports STREAMING_STOPPED, not
  // EXIT_CALLED.
  if (g_streaming_device) g_streaming_device->streaming = false;
  g_cv.notify_all();
}

int fake_hackrf_open_devices(void) {
  std::lock_guard lock(g_mu);
  return g_open;
}

// ---- the library's entry points ------------------------------------------------------------

int ADDCALL hackrf_init() { return called("init").value_or(HACKRF_SUCCESS); }

hackrf_device_list_t* ADDCALL hackrf_device_list() {
  // Any configured code, even 0, makes the optional hold a value, so the listing returns null.
  if (called("device_list")) return nullptr;
  std::lock_guard lock(g_mu);
  auto* list = static_cast<hackrf_device_list_t*>(std::calloc(1, sizeof(hackrf_device_list_t)));
  const std::size_t n = g_boards.size();
  // Each array gets n + 1 zeroed slots; usb_device_index[i] is i, the idx hackrf_device_list_open
  // expects.
  list->serial_numbers = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
  list->usb_board_ids = static_cast<enum hackrf_usb_board_id*>(std::calloc(n + 1, sizeof(enum hackrf_usb_board_id)));
  list->usb_device_index = static_cast<int*>(std::calloc(n + 1, sizeof(int)));
  list->devicecount = static_cast<int>(n);
  for (std::size_t i = 0; i < n; ++i) {
    list->serial_numbers[i] = g_boards[i].serial ? strdup(g_boards[i].serial->c_str()) : nullptr;
    list->usb_board_ids[i] = static_cast<enum hackrf_usb_board_id>(g_boards[i].usb_board_id);
    list->usb_device_index[i] = static_cast<int>(i);
  }
  return list;
}

int ADDCALL hackrf_device_list_open(hackrf_device_list_t* list, int idx, hackrf_device** device) {
  // A configured failure returns before any allocation, so g_open does not change.
  if (auto f = called("device_list_open", std::to_string(idx))) return *f;
  if (list == nullptr || idx < 0 || idx >= list->devicecount || device == nullptr) return HACKRF_ERROR_INVALID_PARAM;
  auto* dev = new hackrf_device;
  dev->index = idx;
  *device = dev;
  std::lock_guard lock(g_mu);
  ++g_open;
  return HACKRF_SUCCESS;
}

void ADDCALL hackrf_device_list_free(hackrf_device_list_t* list) {
  called("device_list_free");
  if (list == nullptr) return;
  for (int i = 0; i < list->devicecount; ++i) std::free(list->serial_numbers[i]);
  std::free(list->serial_numbers);
  std::free(list->usb_board_ids);
  std::free(list->usb_device_index);
  std::free(list);
}

int ADDCALL hackrf_close(hackrf_device* device) {
  // The configured code is only returned: the device is still stopped, counted closed and deleted.
  const int r = called("close").value_or(HACKRF_SUCCESS);
  if (device == nullptr) return HACKRF_ERROR_INVALID_PARAM;
  std::unique_lock lock(g_mu);
  // Marks a close that found streaming still running; the adapter tests expect no such line.
  if (device->thread_started && !device->exit_called) log_call("(closed while streaming)");
  stop_thread(device, lock);
  if (g_streaming_device == device) g_streaming_device = nullptr;
  --g_open;
  lock.unlock();
  delete device;
  return r;
}

int ADDCALL hackrf_set_sample_rate_manual(hackrf_device*, const uint32_t freq_hz, const uint32_t divider) {
  return setting("set_sample_rate_manual", std::to_string(freq_hz) + " " + std::to_string(divider));
}

uint32_t ADDCALL hackrf_compute_baseband_filter_bw(const uint32_t bandwidth_hz) {
  called("compute_baseband_filter_bw", std::to_string(bandwidth_hz));
  // Integer division first: 2000000 gives 500000 * 3 = 1500000, the bandwidth the adapter test
  // expects passed to set_baseband_filter_bandwidth.
  return bandwidth_hz / 4 * 3;  // any choice of the library's; the adapter passes it on
}

int ADDCALL hackrf_set_baseband_filter_bandwidth(hackrf_device*, const uint32_t bandwidth_hz) {
  return setting("set_baseband_filter_bandwidth", std::to_string(bandwidth_hz));
}

int ADDCALL hackrf_set_freq(hackrf_device*, const uint64_t freq_hz) {
  return setting("set_freq", std::to_string(freq_hz));
}

int ADDCALL hackrf_set_lna_gain(hackrf_device*, uint32_t value) { return setting("set_lna_gain", std::to_string(value)); }
int ADDCALL hackrf_set_vga_gain(hackrf_device*, uint32_t value) { return setting("set_vga_gain", std::to_string(value)); }
int ADDCALL hackrf_set_txvga_gain(hackrf_device*, uint32_t value) {
  return setting("set_txvga_gain", std::to_string(value));
}
int ADDCALL hackrf_set_amp_enable(hackrf_device*, const uint8_t value) {
  // std::to_string promotes the uint8_t, so the log reads "set_amp_enable 1".
  return setting("set_amp_enable", std::to_string(value));
}
int ADDCALL hackrf_set_antenna_enable(hackrf_device*, const uint8_t value) {
  return setting("set_antenna_enable", std::to_string(value));
}

int ADDCALL hackrf_start_rx(hackrf_device* device, hackrf_sample_block_cb_fn callback, void* rx_ctx) {
  // A configured failure returns before any state change, so thread_started stays false.
  if (auto f = called("start_rx")) return *f;
  std::lock_guard lock(g_mu);
  device->callback = callback;
  device->rx_ctx = rx_ctx;
  device->streaming = true;
  device->exit_called = false;
  device->thread_started = true;
  device->delivered = 0;
  device->streamer = std::thread(stream_main, device);
  g_streaming_device = device;
  return HACKRF_SUCCESS;
}

int ADDCALL hackrf_stop_rx(hackrf_device* device) {
  // The stop still runs when a failure code is configured.
  const int r = called("stop_rx").value_or(HACKRF_SUCCESS);
  std::unique_lock lock(g_mu);
  stop_thread(device, lock);  // the callback has returned for good once this returns
  return r;
}

// Reads g_failures directly instead of through `called`, so this entry is never logged. Results in
// order: a configured code, THREAD_ERR if never started, TRUE while streaming, EXIT_CALLED after a
// stop or callback end, otherwise STOPPED.
int ADDCALL hackrf_is_streaming(hackrf_device* device) {
  std::lock_guard lock(g_mu);
  if (auto it = g_failures.find("is_streaming"); it != g_failures.end()) return it->second;
  if (!device->thread_started) return HACKRF_ERROR_STREAMING_THREAD_ERR;
  if (device->streaming && !device->exit_called) return HACKRF_TRUE;
  return device->exit_called ? HACKRF_ERROR_STREAMING_EXIT_CALLED : HACKRF_ERROR_STREAMING_STOPPED;
}

int ADDCALL hackrf_board_id_read(hackrf_device*, uint8_t* value) {
  std::lock_guard lock(g_mu);
  log_call("board_id_read");
  // Only fake_hackrf_end_stream(1) clears g_answers; fake_hackrf_reset restores it.
  if (!g_answers) return HACKRF_ERROR_LIBUSB;
  *value = 2;  // HackRF One
  return HACKRF_SUCCESS;
}

const char* ADDCALL hackrf_error_name(enum hackrf_error errcode) {
  std::lock_guard lock(g_mu);
  // try_emplace inserts only on the first request for a code; -1000 becomes "fake error -1000".
  auto [it, fresh] = g_error_names.try_emplace(static_cast<int>(errcode));
  if (fresh) it->second = "fake error " + std::to_string(static_cast<int>(errcode));
  return it->second.c_str();
}

}  // extern "C"
