#pragma once
// Control of the fake libhackrf the adapter's test links in place of the real library: the
// boards it lists, failures of chosen entry points, the calls it received in order, and the
// transfers its streaming thread hands to the receive callback.

#include <cstdint>

extern "C" {

// Forgets boards, failures and the call log, and lets the board answer again.
void fake_hackrf_reset(void);
// Lists one more board: its USB product id and its serial-number string (null for none).
void fake_hackrf_add_board(int usb_board_id, const char* serial);
// Every later call of `entry` (the name without "hackrf_", e.g. "set_lna_gain") returns `code`;
// "device_list" with any code makes the listing return null.
void fake_hackrf_fail(const char* entry, int code);
// The calls so far, one line each ("device_list_open 2", "set_freq 99999000", ...); the text
// stays valid until the next call of this function.
const char* fake_hackrf_calls(void);
// Hands `count` transfers holding `length` bytes (`bytes` repeated) to the receive callback
// on the streaming thread and returns once it has seen them all, or streaming ended: the
// number the callback took.
int fake_hackrf_deliver(const std::uint8_t* bytes, int length, int count);
// A transfer fails as a board unplugged (`unplugged`) or a protocol fault would make it fail:
// streaming ends; an unplugged board no longer answers control requests.
void fake_hackrf_end_stream(int unplugged);
// Devices opened and not closed.
int fake_hackrf_open_devices(void);
}
