/* A floating-point DSP guest shaped like a speech decoder's synthesis: harmonic
   oscillators with a polynomial sine, a 32-tap FIR, four biquad sections and a
   256-point FFT magnitude, one 160-sample frame per call. */
#include "guests.h"

#define FRAME 160
#define TAPS 32
#define FFT 256
#define HARMONICS 24

/* Returned by g_dsp_frame as a pointer to this static buffer, so each call overwrites the samples
   the previous call returned. */
static float frame_out[FRAME];
static float fir_taps[TAPS];
/* Holds the last TAPS input samples of the previous frame, followed by the current frame at offset
   TAPS, so the filter runs across frame boundaries without a gap. */
static float fir_hist[TAPS + FRAME];
static float bq_coef[4][5];
/* Per section: previous input x1, x2 and previous output y1, y2, carried from frame to frame. */
static float bq_state[4][4];
/* tw_re and tw_im hold cos and -sin of 2*pi*k/256 for k in [0, 128), so that each FFT stage can
   index them with a stride. */
static float re[FFT], im[FFT], tw_re[FFT / 2], tw_im[FFT / 2];
/* Phase of each harmonic in turns, kept in [0, 1) and carried across frames so that the
   oscillators stay continuous. */
static float phase[HARMONICS];
static float spectrum[FFT / 2];
static uint32_t rng;

/* Linear congruential step modulo 2^32; the top 24 bits scaled by 2^-24 give a value in [0, 1), at
   most 16777215/16777216. */
static float rnd(void) {
  rng = rng * 1664525u + 1013904223u;
  return (float)(rng >> 8) * (1.0f / 16777216.0f);
}

/* sin(2*pi*x) for x in [0, 1), by a 7th-order odd polynomial on a quarter wave. */
static float sin_turns(float x) {
  /* sin(2*pi*x) equals cos(2*pi*(x - 0.25)); the next line wraps y into [-0.5, 0.5), and t = 0.25
     - |y| lands in [-0.25, 0.25], the quarter wave where the polynomial is accurate. For x = 0.75,
     y wraps to -0.5 and t = -0.25, giving about -1. */
  float y = x - 0.25f;
  y = y - __builtin_floorf(y + 0.5f);   /* in [-0.5, 0.5) */
  float t = 0.25f - __builtin_fabsf(y); /* cos(2*pi*y) = sin(2*pi*t) */
  float u = t * 6.28318530f;
  float u2 = u * u;
  /* Horner form of u - u^3/6 + u^5/120 - u^7/5040 (approximately), an odd polynomial in u. */
  return u * (1.0f + u2 * (-0.16666667f + u2 * (0.0083333310f + u2 * -0.00019840874f)));
}

/* Rebuilds every filter, twiddle and phase value from the seed, so a given seed followed by the
   same frame numbers reproduces the same output. */
void g_dsp_init(uint32_t seed) {
  rng = seed;
  for (int i = 0; i < TAPS; ++i) fir_taps[i] = (rnd() - 0.5f) * 0.25f;
  for (int i = 0; i < TAPS + FRAME; ++i) fir_hist[i] = 0.0f;
  for (int s = 0; s < 4; ++s) {
    /* r in [0.6, 0.9) and c = cos(2*pi*a) with a in [0, 0.2), because sin_turns(0.25 + a) is a
       quarter turn ahead. The feedback terms 2*r*c and -r*r put the two poles at radius r, below
       1. */
    float r = 0.6f + 0.3f * rnd(), c = sin_turns(0.25f + 0.2f * rnd());
    bq_coef[s][0] = 0.2f + 0.1f * rnd();
    bq_coef[s][1] = 0.1f * rnd();
    bq_coef[s][2] = 0.05f;
    bq_coef[s][3] = 2.0f * r * c;
    bq_coef[s][4] = -r * r;
    for (int k = 0; k < 4; ++k) bq_state[s][k] = 0.0f;
  }
  for (int k = 0; k < FFT / 2; ++k) {
    tw_re[k] = sin_turns((float)k / FFT + 0.25f);
    tw_im[k] = -sin_turns((float)k / FFT);
  }
  for (int h = 0; h < HARMONICS; ++h) phase[h] = rnd();
}

uint32_t g_dsp_frame_size(void) { return FRAME; }

/* Adds 24 harmonics; harmonic h+1 advances f0*(h+1) turns per sample at amplitude 1/(h+1). */
static void synth(float* out, float f0) {
  for (int n = 0; n < FRAME; ++n) out[n] = 0.0f;
  for (int h = 0; h < HARMONICS; ++h) {
    float step = f0 * (float)(h + 1), p = phase[h], amp = 1.0f / (float)(h + 1);
    for (int n = 0; n < FRAME; ++n) {
      out[n] += amp * sin_turns(p);
      p += step;
      /* A single subtraction suffices because the largest step is 0.04 * 24 = 0.96, below one
         turn. */
      if (p >= 1.0f) p -= 1.0f;
    }
    phase[h] = p;
  }
}

static void fir(float* x) {
  /* Moves the tail of the previous frame to the front before the new frame is appended. For output
     n, tap k reads fir_hist[TAPS + n - k], which is x[n - k] and reaches into the saved tail when
     k > n. */
  for (int i = 0; i < TAPS; ++i) fir_hist[i] = fir_hist[FRAME + i];
  for (int n = 0; n < FRAME; ++n) fir_hist[TAPS + n] = x[n];
  for (int n = 0; n < FRAME; ++n) {
    float acc = 0.0f;
    const float* h = &fir_hist[n + 1];
    for (int k = 0; k < TAPS; ++k) acc += fir_taps[k] * h[TAPS - 1 - k];
    x[n] = acc;
  }
}

static void biquads(float* x) {
  for (int s = 0; s < 4; ++s) {
    float b0 = bq_coef[s][0], b1 = bq_coef[s][1], b2 = bq_coef[s][2], a1 = bq_coef[s][3], a2 = bq_coef[s][4];
    float x1 = bq_state[s][0], x2 = bq_state[s][1], y1 = bq_state[s][2], y2 = bq_state[s][3];
    for (int n = 0; n < FRAME; ++n) {
      /* Direct form with feedback added rather than subtracted, which is why bq_coef[s][3] and [4]
         carry the signs of the pole terms. */
      float y = b0 * x[n] + b1 * x1 + b2 * x2 + a1 * y1 + a2 * y2;
      x2 = x1;
      x1 = x[n];
      y2 = y1;
      y1 = y;
      x[n] = y;
    }
    bq_state[s][0] = x1;
    bq_state[s][1] = x2;
    bq_state[s][2] = y1;
    bq_state[s][3] = y2;
  }
}

static void fft_magnitude(const float* x) {
  for (int i = 0; i < FFT; ++i) {
    re[i] = i < FRAME ? x[i] : 0.0f;
    im[i] = 0.0f;
  }
  /* Bit-reversal permutation: j is i with its 8 bits reversed, advanced by a reversed increment.
     Only re is swapped because im is still all zero. */
  for (int i = 1, j = 0; i < FFT; ++i) {
    int bit = FFT >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      float t = re[i];
      re[i] = re[j];
      re[j] = t;
    }
  }
  /* Radix-2 butterflies. stride = 256/len picks the twiddle exp(-2*pi*i*k/len). With len = 2 the
     stride is 128 and only k = 0 occurs, so the twiddle is 1. */
  for (int len = 2; len <= FFT; len <<= 1) {
    int half = len >> 1, stride = FFT / len;
    for (int i = 0; i < FFT; i += len) {
      for (int k = 0; k < half; ++k) {
        float wr = tw_re[k * stride], wi = tw_im[k * stride];
        float xr = re[i + k + half], xi = im[i + k + half];
        float tr = xr * wr - xi * wi, ti = xr * wi + xi * wr;
        re[i + k + half] = re[i + k] - tr;
        im[i + k + half] = im[i + k] - ti;
        re[i + k] += tr;
        im[i + k] += ti;
      }
    }
  }
  /* Only the first 128 bins are kept, since the input is real. */
  for (int k = 0; k < FFT / 2; ++k) spectrum[k] = __builtin_sqrtf(re[k] * re[k] + im[k] * im[k]);
}

float* g_dsp_frame(uint32_t frame) {
  /* f0 cycles through 16 values from 0.01 to 0.04 turns per sample, repeating every 16 frames. */
  float f0 = 0.01f + 0.002f * (float)(frame % 16u);
  synth(frame_out, f0);
  fir(frame_out);
  biquads(frame_out);
  fft_magnitude(frame_out);
  /* Fold the spectrum into the output so that every stage shows in the result. */
  for (int k = 0; k < FFT / 2 && k < FRAME; ++k) frame_out[k] += 0.001f * spectrum[k];
  return frame_out;
}
