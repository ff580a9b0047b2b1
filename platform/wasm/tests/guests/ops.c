/* Operator guests: each function mixes a few C operators of one kind. Inputs that the
   C language leaves undefined (division by zero, out-of-range conversions) are kept
   away by the callers. */
#include "guests.h"

/* The sum is taken in uint32_t so that overflow wraps modulo 2^32 instead of being undefined; sub
   and mul below use the same pattern. */
int32_t g_i32_add(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }
int32_t g_i32_sub(int32_t a, int32_t b) { return (int32_t)((uint32_t)a - (uint32_t)b); }
int32_t g_i32_mul(int32_t a, int32_t b) { return (int32_t)((uint32_t)a * (uint32_t)b); }
/* The two inputs that C leaves undefined, a zero divisor and INT32_MIN / -1, return 0 instead. */
int32_t g_i32_div(int32_t a, int32_t b) { return (b == 0 || (a == INT32_MIN && b == -1)) ? 0 : a / b; }
/* b == -1 returns 0, which covers INT32_MIN % -1; for any other a, a % -1 is 0 in any case. */
int32_t g_i32_rem(int32_t a, int32_t b) { return (b == 0 || b == -1) ? 0 : a % b; }
int32_t g_u32_div(int32_t a, int32_t b) { return b == 0 ? 0 : (int32_t)((uint32_t)a / (uint32_t)b); }
int32_t g_u32_rem(int32_t a, int32_t b) { return b == 0 ? 0 : (int32_t)((uint32_t)a % (uint32_t)b); }
int32_t g_i32_shifts(int32_t a, int32_t b) {
  /* Masking the count to 0..31 keeps every shift defined. The third term shifts the signed value,
     so for negative a it can differ from the second. */
  uint32_t s = (uint32_t)b & 31u;
  return (int32_t)(((uint32_t)a << s) ^ ((uint32_t)a >> s) ^ (uint32_t)(a >> s));
}
int32_t g_i32_rot(int32_t a, int32_t b) {
  uint32_t x = (uint32_t)a, s = (uint32_t)b & 31u;
  /* (32 - s) & 31 keeps the opposite shift in range: with s = 0 it becomes 0, so l = x | x = x
     rather than a shift by 32. */
  uint32_t l = (x << s) | (x >> ((32u - s) & 31u));
  uint32_t r = (x >> s) | (x << ((32u - s) & 31u));
  return (int32_t)(l ^ (r * 3u));
}
int32_t g_i32_bits(int32_t a, int32_t b) {
  uint32_t x = (uint32_t)a, y = (uint32_t)b;
  /* __builtin_clz and __builtin_ctz are undefined for 0, so 0 is mapped to the full width, 32. */
  int clz = x ? __builtin_clz(x) : 32;
  int ctz = y ? __builtin_ctz(y) : 32;
  /* Packs clz into bits 0-7, ctz into bits 8-15 and the popcount into bits 16-23; only the low 8
     bits of the last term survive the shift by 24. */
  return (int32_t)((uint32_t)clz | (uint32_t)ctz << 8 | (uint32_t)__builtin_popcount(x ^ y) << 16 |
                   ((x & y) ^ (x | ~y)) << 24);
}
int32_t g_i32_cmp(int32_t a, int32_t b) {
  /* pick lands at bit 6; its top six bits are shifted out. */
  uint32_t pick = (uint32_t)(a > 0 ? a : b);
  return (int32_t)((uint32_t)(a < b) | (uint32_t)(a <= b) << 1 | (uint32_t)((uint32_t)a < (uint32_t)b) << 2 |
                   (uint32_t)((uint32_t)a >= (uint32_t)b) << 3 | (uint32_t)(a == b) << 4 |
                   (uint32_t)(a != b) << 5 | pick << 6);
}
int32_t g_i32_mulhi(int32_t a, int32_t b) {
  /* p gives the signed high word and q the unsigned high word of the same product; they differ
     whenever an operand is negative. */
  int64_t p = (int64_t)a * (int64_t)b;
  uint64_t q = (uint64_t)(uint32_t)a * (uint64_t)(uint32_t)b;
  return (int32_t)((uint32_t)(p >> 32) ^ (uint32_t)(q >> 32));
}
int32_t g_i32_ext(int32_t a, int32_t b) {
  return (int32_t)(int8_t)a + (int32_t)(int16_t)b + (int32_t)(uint8_t)(a >> 8) + (int32_t)(uint16_t)(b >> 3);
}
int64_t g_i64_mix(int64_t a, int64_t b) {
  uint64_t x = (uint64_t)a, y = (uint64_t)b;
  uint64_t s = y & 63u;
  return (int64_t)((x + y) ^ (x * y) ^ (x - (y << 3)) ^ (x << s) ^ (x >> s) ^ (uint64_t)(a >> s) ^
                   ((x << s) | (x >> ((64u - s) & 63u))));
}
int64_t g_i64_div(int64_t a, int64_t b) {
  if (b == 0 || (a == INT64_MIN && b == -1)) return 0;
  uint64_t ub = (uint64_t)b;
  /* ub is nonzero because b is, so the unsigned division and remainder are defined. */
  return (a / b) ^ (a % b) ^ (int64_t)((uint64_t)a / ub) ^ (int64_t)((uint64_t)a % ub);
}
int64_t g_i64_bits(int64_t a, int64_t b) {
  uint64_t x = (uint64_t)a, y = (uint64_t)b;
  int clz = x ? __builtin_clzll(x) : 64;
  int ctz = y ? __builtin_ctzll(y) : 64;
  return (int64_t)((uint64_t)clz | (uint64_t)ctz << 8 | (uint64_t)__builtin_popcountll(x & ~y) << 16 |
                   (uint64_t)(a < b) << 32 | (uint64_t)(x < y) << 33 | (uint64_t)(int32_t)a << 34);
}
float g_f32_arith(float a, float b) { return (a + b) * (a - b) + a * b - b; }
float g_f32_div(float a, float b) { return a / b + b / (a + 1.5f); }
float g_f32_sqrt(float a, float b) { return __builtin_sqrtf(a) + __builtin_sqrtf(b * b + 1.0f); }
float g_f32_round(float a, float b) {
  return __builtin_floorf(a) + 2.0f * __builtin_ceilf(b) + 4.0f * __builtin_truncf(a - b) +
         8.0f * __builtin_rintf(a + b);
}
float g_f32_sign(float a, float b) { return __builtin_copysignf(a, b) - __builtin_fabsf(b) * -a; }
double g_f64_arith(double a, double b) { return (a + b) * (a - b) + a * b - b; }
double g_f64_div(double a, double b) { return a / b + b / (a + 1.5); }
double g_f64_sqrt(double a, double b) { return __builtin_sqrt(a) + __builtin_sqrt(b * b + 1.0); }
double g_f64_round(double a, double b) {
  return __builtin_floor(a) + 2.0 * __builtin_ceil(b) + 4.0 * __builtin_trunc(a - b) + 8.0 * __builtin_rint(a + b);
}
double g_f64_mixed(double a, double b) {
  float fa = (float)a, fb = (float)b;
  return (double)(fa * fb) + a * (double)fb - (double)(float)(a / (b + 3.0));
}
int32_t g_f32_to_i32(float a, float b) {
  float x = a * 1000.0f, y = b * 1000.0f;
  /* The range checks keep both conversions defined: 2e9 lies inside int32_t, 4e9 lies below 2^32,
     and NaN fails every comparison, so it yields 0. */
  int32_t i = (x > -2e9f && x < 2e9f) ? (int32_t)x : 0;
  uint32_t u = (y >= 0.0f && y < 4e9f) ? (uint32_t)y : 0u;
  return (int32_t)((uint32_t)i ^ u);
}
int64_t g_f64_to_i64(double a, double b) {
  double x = a * 1e6, y = b * 1e6;
  /* 9e18 lies below 2^63 (about 9.22e18) and 1.8e19 below 2^64 (about 1.84e19). */
  int64_t i = (x > -9e18 && x < 9e18) ? (int64_t)x : 0;
  uint64_t u = (y >= 0.0 && y < 1.8e19) ? (uint64_t)y : 0u;
  return (int64_t)((uint64_t)i ^ u);
}
float g_i32_to_f32(int32_t a, int32_t b) { return (float)a + (float)(uint32_t)b * 0.5f; }
double g_i64_to_f64(int64_t a, int64_t b) { return (double)a - (double)(uint64_t)b; }
float g_u64_to_f32(int64_t a, int64_t b) { return (float)(uint64_t)a + (float)b; }
int32_t g_f32_cmp(float a, float b) {
  /* Each comparison contributes one bit. With a NaN operand only a != b is true, so the result is
     32. */
  return (a < b) | (a <= b) << 1 | (a > b) << 2 | (a >= b) << 3 | (a == b) << 4 | (a != b) << 5;
}

/* ---- programs ---- */

/* Word-aligned, as the sort reads it as int32 values. */
static uint32_t g_words[16384];
/* A byte view of g_words; AREA_BYTES is 16384 * 4 = 65536. */
#define g_area ((uint8_t*)g_words)
#define AREA_BYTES sizeof g_words

uint8_t* g_buffer(void) { return g_area; }

uint32_t g_crc32(uint32_t len) {
  /* Built on the first call and reused afterwards, guarded by ready. */
  static uint32_t table[256];
  static int ready = 0;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      /* One table entry is i shifted right through 8 steps, xoring the constant in whenever the
         low bit was set. */
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = 1;
  }
  uint32_t crc = 0xFFFFFFFFu;
  /* The loop stops at AREA_BYTES even when len is larger. */
  for (uint32_t i = 0; i < len && i < AREA_BYTES; ++i) crc = table[(crc ^ g_area[i]) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

uint64_t g_hash(uint32_t len) {
  uint64_t h = 0xCBF29CE484222325ull;
  /* Each byte is xored in and multiplied, and an extra xor-shift by 29 follows. */
  for (uint32_t i = 0; i < len && i < AREA_BYTES; ++i) {
    h ^= g_area[i];
    h *= 0x100000001B3ull;
    h ^= h >> 29;
  }
  return h;
}

/* Partitions around the middle element, then recurses into the smaller side and loops on the
   larger, so the recursion depth stays near log2(n), about 14 for 16384 values. */
static void quicksort(int32_t* v, int32_t lo, int32_t hi) {
  while (lo < hi) {
    /* lo + (hi - lo) / 2 avoids overflowing lo + hi. */
    int32_t p = v[lo + (hi - lo) / 2], i = lo, j = hi;
    while (i <= j) {
      while (v[i] < p) ++i;
      while (v[j] > p) --j;
      if (i <= j) {
        int32_t t = v[i];
        v[i] = v[j];
        v[j] = t;
        ++i;
        --j;
      }
    }
    if (j - lo < hi - i) {
      quicksort(v, lo, j);
      lo = i;
    } else {
      quicksort(v, i, hi);
      hi = j;
    }
  }
}

/* Sorts n int32 values in the area; returns a checksum of the sorted order. */
int32_t g_sort(uint32_t n) {
  int32_t* v = (int32_t*)g_words;
  /* Caps n at the 16384 int32 values the area holds. */
  if (n > AREA_BYTES / 4) n = AREA_BYTES / 4;
  if (n > 1) quicksort(v, 0, (int32_t)n - 1);
  uint32_t sum = 0;
  /* A base-31 running sum depends on order, so any misplaced element changes it. */
  for (uint32_t i = 0; i < n; ++i) sum = sum * 31u + (uint32_t)v[i];
  return (int32_t)sum;
}

/* Deliberately exponential recursion; any n below 2, negative included, returns n. */
int32_t g_fib(int32_t n) { return n < 2 ? n : g_fib(n - 1) + g_fib(n - 2); }

typedef int32_t (*binop)(int32_t, int32_t);
static binop const ops_table[] = {g_i32_add, g_i32_sub, g_i32_mul, g_i32_div, g_i32_rot, g_i32_bits, g_i32_mulhi};

int32_t g_dispatch(int32_t op, int32_t a, int32_t b) {
  /* Only the low 4 bits select a case; 8, 10 and 13 to 15 fall through to returning op. */
  switch (op & 15) {
    case 0: return a + 1;
    case 1: return b - a;
    /* The unsigned cast keeps the index in 0..6 even for a negative a ^ b. */
    case 2: return ops_table[(uint32_t)(a ^ b) % 7u](a, b);
    case 3: return a & b;
    case 4: return a | b;
    case 5: return g_i32_ext(a, b);
    /* For op = 6 the index is 6 (g_i32_mulhi); for op = 22, op & 15 is 6 but 22 % 7 = 1 selects
       g_i32_sub. */
    case 6: return ops_table[(uint32_t)op % 7u](b, a);
    case 7: return a ^ 0x5A5A;
    case 9: return g_i32_cmp(a, b);
    case 11: return g_i32_shifts(b, a);
    case 12: return -a;
    default: return op;
  }
}

int64_t g_collatz(int64_t n) {
  int64_t steps = 0;
  uint64_t x = (uint64_t)n;
  /* 3x + 1 wraps in uint64_t, and the 100000-step cap ends any input that does not reach 1. */
  while (x > 1u && steps < 100000) {
    x = (x & 1u) ? 3u * x + 1u : x >> 1;
    ++steps;
  }
  /* x is 1 when the sequence finished, 0 for n = 0, or larger if the cap stopped it, so x << 40
     marks which happened. */
  return steps ^ (int64_t)(x << 40);
}
