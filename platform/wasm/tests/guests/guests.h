/* Test guests: C code built both for wasm32 (run by the runtime) and natively (the
   reference). Every exported name starts with g_. */
#ifndef ZYR_WASM_TEST_GUESTS_H
#define ZYR_WASM_TEST_GUESTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Operators, one per function. */
int32_t g_i32_add(int32_t a, int32_t b);
int32_t g_i32_sub(int32_t a, int32_t b);
int32_t g_i32_mul(int32_t a, int32_t b);
int32_t g_i32_div(int32_t a, int32_t b);
int32_t g_i32_rem(int32_t a, int32_t b);
int32_t g_u32_div(int32_t a, int32_t b);
int32_t g_u32_rem(int32_t a, int32_t b);
int32_t g_i32_shifts(int32_t a, int32_t b);
int32_t g_i32_rot(int32_t a, int32_t b);
int32_t g_i32_bits(int32_t a, int32_t b);
int32_t g_i32_cmp(int32_t a, int32_t b);
int32_t g_i32_mulhi(int32_t a, int32_t b);
int32_t g_i32_ext(int32_t a, int32_t b);
int64_t g_i64_mix(int64_t a, int64_t b);
int64_t g_i64_div(int64_t a, int64_t b);
int64_t g_i64_bits(int64_t a, int64_t b);
float g_f32_arith(float a, float b);
float g_f32_div(float a, float b);
float g_f32_sqrt(float a, float b);
float g_f32_round(float a, float b);
float g_f32_sign(float a, float b);
double g_f64_arith(double a, double b);
double g_f64_div(double a, double b);
double g_f64_sqrt(double a, double b);
double g_f64_round(double a, double b);
double g_f64_mixed(double a, double b);
int32_t g_f32_to_i32(float a, float b);
int64_t g_f64_to_i64(double a, double b);
float g_i32_to_f32(int32_t a, int32_t b);
double g_i64_to_f64(int64_t a, int64_t b);
float g_u64_to_f32(int64_t a, int64_t b);
int32_t g_f32_cmp(float a, float b);

/* Whole programs over a shared working area in memory. */
uint8_t* g_buffer(void);
uint32_t g_crc32(uint32_t len);
uint64_t g_hash(uint32_t len);
int32_t g_sort(uint32_t n);
int32_t g_fib(int32_t n);
int32_t g_dispatch(int32_t op, int32_t a, int32_t b);
int64_t g_collatz(int64_t n);

/* DSP: one 160-sample frame of synthesis, FIR, biquads and a 256-point FFT. */
void g_dsp_init(uint32_t seed);
float* g_dsp_frame(uint32_t frame);
uint32_t g_dsp_frame_size(void);

#ifdef __cplusplus
}
#endif

#endif
