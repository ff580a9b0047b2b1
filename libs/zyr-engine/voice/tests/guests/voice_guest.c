/* Test voice component: follows the guest interface and turns every voice word into PCM
   the tests can predict (see support/guests.hpp). Words whose top 16 bits are 0xC0DE are
   commands that make the guest misbehave on purpose. Built once per variant; the GUEST_*
   macros break one part of the interface each (GUEST_SPIN_* make an entry point never
   return, GUEST_WORD_GROW makes every decoded word grow memory without end). */

typedef unsigned int u32;
typedef int i32;
typedef unsigned long long u64;
typedef short i16;
typedef unsigned short u16;

#ifndef GUEST_ABI
#define GUEST_ABI 1
#endif

#define EXPORT(name) __attribute__((export_name(name)))
#define PAGE 65536u
#define WORD_SAMPLES 160

enum {
  CMD_TRAP = 1,          /* trap in voice_decode_word */
  CMD_COUNT = 2,         /* return arg as the count; PCM of arg samples when positive */
  CMD_AT_END = 3,        /* arg samples ending exactly at the end of memory */
  CMD_PAST_END = 4,      /* arg samples ending one byte past the end of memory */
  CMD_NULL_PTR = 5,      /* one sample, but voice_pcm_ptr says 0 */
  CMD_PTR_TRAP = 6,      /* one sample, but voice_pcm_ptr traps */
  CMD_ARM_FREE_TRAP = 7, /* no samples; the next voice_decoder_free traps */
  CMD_GROW = 8,          /* grow memory by arg pages; one sample (the page count) in the last page */
};

extern unsigned char __heap_base;

static u32 heap_top;
static u32 input_ptr;
static u32 decoders_started; /* voice_decoder_new calls that succeeded on this instance */
static u32 pcm_ptr_calls;
static u32 live_handle;      /* 0 while no decoder runs */
static u32 pcm_addr;
static int free_traps;
static int pcm_ptr_traps;
static i16 word_pcm[WORD_SAMPLES];

static u32 memory_bytes(void) { return (u32)__builtin_wasm_memory_size(0) * PAGE; }

static void ensure_memory(u32 end) {
  while (memory_bytes() < end) {
    if (__builtin_wasm_memory_grow(0, 1) < 0) __builtin_trap();
  }
}

static void store16(u32 addr, i16 v) { *(volatile i16*)(unsigned long)addr = v; }

/* Never returns: the host's bound on the call has to end it. */
static volatile u32 spins;
__attribute__((noinline, unused)) static void spin(void) {
  for (;;) spins += 1;
}

static void check_handle(u32 h) {
  if (h == 0 || h != live_handle) __builtin_trap();
}

/* Samples i of a command's PCM: predictable, different from word PCM. */
static void fill_ramp(u32 addr, u32 n) {
  for (u32 i = 0; i < n; ++i) store16(addr + 2 * i, (i16)(u16)(i * 7u + 3u));
}

/* The first free byte after the input buffer, 8-byte aligned. */
static u32 scratch(void) { return (heap_top + 7u) & ~7u; }

EXPORT("abi_version") i32 abi_version(void) {
#ifdef GUEST_ABI_TRAP
  __builtin_trap();
#endif
#ifdef GUEST_SPIN_ABI
  spin();
#endif
  return GUEST_ABI;
}

EXPORT("alloc") u32 alloc(u32 size) {
#if defined(GUEST_ALLOC_NULL)
  (void)size;
  return 0;
#elif defined(GUEST_ALLOC_OUTSIDE)
  (void)size;
  return memory_bytes() - 4; /* the 8-byte input does not fit */
#else
#ifdef GUEST_SPIN_ALLOC
  spin();
#endif
  if (heap_top == 0) heap_top = ((u32)(unsigned long)&__heap_base + 7u) & ~7u;
  u32 p = heap_top;
  heap_top += (size + 7u) & ~7u;
  ensure_memory(heap_top);
  input_ptr = p;
  return p;
#endif
}

EXPORT("voice_decoder_new") u32 voice_decoder_new(i32 rate) {
#if defined(GUEST_NEW_ZERO)
  (void)rate;
  return 0;
#elif defined(GUEST_NEW_TRAP)
  (void)rate;
  __builtin_trap();
#else
#ifdef GUEST_SPIN_NEW
  spin();
#endif
  if (rate != 1) return 0;
  if (live_handle != 0) __builtin_trap(); /* one decoder at a time per instance */
  decoders_started += 1;
  live_handle = 0x1000u + decoders_started;
  free_traps = 0;
  pcm_ptr_traps = 0;
  return live_handle;
#endif
}

static i32 command(u32 cmd, u32 arg) {
  switch (cmd) {
    case CMD_TRAP: __builtin_trap();
    case CMD_COUNT:
      if ((i32)arg > 0) {
        ensure_memory(scratch() + 2 * arg);
        fill_ramp(scratch(), arg);
        pcm_addr = scratch();
      }
      return (i32)arg;
    case CMD_AT_END:
      ensure_memory(scratch() + 2 * arg);
      pcm_addr = memory_bytes() - 2 * arg;
      fill_ramp(pcm_addr, arg);
      return (i32)arg;
    case CMD_PAST_END:
      ensure_memory(scratch() + 2 * arg);
      pcm_addr = memory_bytes() - 2 * arg + 1;
      return (i32)arg;
    case CMD_NULL_PTR: pcm_addr = 0; return 1;
    case CMD_PTR_TRAP: pcm_ptr_traps = 1; return 1;
    case CMD_ARM_FREE_TRAP: free_traps = 1; return 0;
    case CMD_GROW:
      if (__builtin_wasm_memory_grow(0, arg) < 0) __builtin_trap();
      pcm_addr = memory_bytes() - 2;
      store16(pcm_addr, (i16)(u16)__builtin_wasm_memory_size(0));
      return 1;
    default: return -1000;
  }
}

EXPORT("voice_decode_word") i32 voice_decode_word(u32 h, u32 ptr, i32 phase, i32 cipher, i32 key, u32 errors) {
  check_handle(h);
#ifdef GUEST_SPIN_WORD
  spin();
#endif
#ifdef GUEST_WORD_GROW
  for (;;) (void)__builtin_wasm_memory_grow(0, 1); /* a failed growth is simply tried again */
#endif
  if (ptr != input_ptr) __builtin_trap();
  u64 word = *(volatile u64*)(unsigned long)ptr;
  if ((word >> 48) == 0xC0DEu) return command((u32)(word >> 32) & 0xFFFFu, (u32)word);
  word_pcm[0] = (i16)phase;
  word_pcm[1] = (i16)cipher;
  word_pcm[2] = (i16)key;
  word_pcm[3] = (i16)(u16)errors;
  word_pcm[4] = (i16)(u16)(errors >> 16);
  word_pcm[5] = (i16)decoders_started;
  word_pcm[6] = (i16)pcm_ptr_calls;
  word_pcm[7] = (i16)(u16)h;
  for (u32 i = 0; i < 4; ++i) word_pcm[8 + i] = (i16)(u16)(word >> (16 * i));
  for (u32 i = 12; i < WORD_SAMPLES; ++i) word_pcm[i] = (i16)(u16)((word * (u64)(i + 1)) >> 20);
  pcm_addr = (u32)(unsigned long)word_pcm;
  return WORD_SAMPLES;
}

static i16 lost_pcm[3];

#ifdef GUEST_LOST_3PARAMS
EXPORT("voice_decode_lost") i32 voice_decode_lost(u32 h, u32 count, u32 extra) {
  (void)extra;
#else
EXPORT("voice_decode_lost") i32 voice_decode_lost(u32 h, u32 count) {
#endif
  check_handle(h);
#ifdef GUEST_SPIN_LOST
  spin();
#endif
  if (count == 0) return 0;
  lost_pcm[0] = (i16)(u16)count;
  lost_pcm[1] = (i16)(u16)(count >> 16);
  lost_pcm[2] = (i16)pcm_ptr_calls;
  pcm_addr = (u32)(unsigned long)lost_pcm;
  return 3;
}

#ifndef GUEST_NO_PCM_PTR
EXPORT("voice_pcm_ptr") u32 voice_pcm_ptr(u32 h) {
  check_handle(h);
#ifdef GUEST_SPIN_PTR
  spin();
#endif
  pcm_ptr_calls += 1;
  if (pcm_ptr_traps) __builtin_trap();
  return pcm_addr;
}
#endif

#ifdef GUEST_FREE_RESULT
EXPORT("voice_decoder_free") i32 voice_decoder_free(u32 h) {
  check_handle(h);
  live_handle = 0;
  return 0;
}
#else
EXPORT("voice_decoder_free") void voice_decoder_free(u32 h) {
  check_handle(h);
#ifdef GUEST_SPIN_FREE
  spin();
#endif
  if (free_traps) __builtin_trap();
  live_handle = 0;
}
#endif
