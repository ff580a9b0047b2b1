#pragma once
// The script interface of the fake Airspy library: what the tests tell it to report, and what
// it records of the calls made to it. All functions have C linkage and are found with dlsym.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Forgets every script and record; the offered rates become 10000000 and 2500000.
void fake_airspy_reset(void);
// The receivers that can be listed and opened.
void fake_airspy_set_devices(const uint64_t* serials, int count);
// Forces the result of the first (no buffer) or second (with buffer) listing call.
void fake_airspy_set_list_results(int first, int second, int use_first, int use_second);
// Makes the named entry point return `code` from now on (0 lifts it).
void fake_airspy_fail(const char* entry, int code);
// airspy_open_sn succeeds without handing out a device.
void fake_airspy_open_null(int on);
// The rates airspy_get_samplerates offers; `reported_count` < 0 reports `count` itself.
void fake_airspy_set_rates(const uint32_t* rates, int count, int reported_count);
// What airspy_error_name returns for `code` (NULL: no name).
void fake_airspy_set_error_name(int code, const char* name);

// The calls made, one text each: "airspy_set_lna_gain 10", "airspy_start_rx", ...
int fake_airspy_call_count(void);
const char* fake_airspy_call(int index);
void fake_airspy_clear_calls(void);

// Queues one transfer for the receiver's callback thread. `iq` holds 2 × count floats (it may
// be NULL to send a NULL sample pointer).
void fake_airspy_push(uint64_t serial, const float* iq, int count, int sample_type, uint64_t dropped);
// Waits until every queued transfer has been delivered; 1 when done within the time.
int fake_airspy_wait_delivered(uint64_t serial, int timeout_ms);
// Transfers of `count` samples back to back until the receiver closes (0 ends it).
void fake_airspy_continuous(uint64_t serial, int count);
// What airspy_is_streaming answers; 0 also stops the deliveries, as a pulled plug does.
void fake_airspy_set_streaming(uint64_t serial, int on);
// Callbacks made to the receiver so far (kept after it closes).
int fake_airspy_callbacks(uint64_t serial);
// 1 while the receiver is open.
int fake_airspy_is_open(uint64_t serial);

#ifdef __cplusplus
}
#endif
