/* A compute-bound workload for the core benchmark: checksums, sorting, fixed-point arithmetic
 * and string handling over buffers in SRAM, the kind of work the instruments' handlers do, in
 * a loop. Freestanding: no C library, no initialised data; the result lands in `result`. */
#include <stdint.h>

#define N 256

static uint32_t buffer[N];
static int16_t samples[N];
static char text[64];
volatile uint32_t result;
volatile uint32_t rounds_done;

static uint32_t crc32(const uint8_t* p, unsigned n) {
    uint32_t crc = 0xFFFFFFFFu;
    while (n--) {
        crc ^= *p++;
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

static void insertion_sort(uint32_t* a, unsigned n) {
    for (unsigned i = 1; i < n; i++) {
        uint32_t v = a[i];
        unsigned j = i;
        while (j > 0 && a[j - 1] > v) {
            a[j] = a[j - 1];
            j--;
        }
        a[j] = v;
    }
}

static int32_t filter(const int16_t* s, unsigned n) {
    /* first-order low-pass in Q15 with saturation, like a speed filter */
    int32_t y = 0;
    for (unsigned i = 0; i < n; i++) {
        y += ((int32_t)s[i] * 2048 - y) >> 4;
        if (y > 0x3FFFFFFF) y = 0x3FFFFFFF;
        if (y < -0x40000000) y = -0x40000000;
    }
    return y;
}

static unsigned format_decimal(char* out, int32_t v) {
    char tmp[12];
    unsigned n = 0, len = 0;
    uint32_t u = v < 0 ? (uint32_t)-v : (uint32_t)v;
    do {
        tmp[n++] = (char)('0' + u % 10u);
        u /= 10u;
    } while (u != 0);
    if (v < 0) out[len++] = '-';
    while (n) out[len++] = tmp[--n];
    out[len] = 0;
    return len;
}

void workload(unsigned rounds) {
    uint32_t seed = 12345u;
    uint32_t acc = 0;
    for (unsigned r = 0; r < rounds; r++) {
        for (unsigned i = 0; i < N; i++) {
            seed = seed * 1664525u + 1013904223u;
            buffer[i] = seed >> 8;
            samples[i] = (int16_t)(seed >> 16);
        }
        insertion_sort(buffer, N / 4);
        acc += crc32((const uint8_t*)buffer, sizeof buffer);
        const int32_t y = filter(samples, N);
        acc += format_decimal(text, y) + (uint8_t)text[1];
        rounds_done = r + 1;
    }
    result = acc;
}

void reset_handler(void);
void done(void);

__attribute__((section(".vectors"), used)) static void (*const vectors[])(void) = {
    (void (*)(void))0x20002000u, reset_handler};

void reset_handler(void) {
    workload(ROUNDS);
    done();
}

__attribute__((noinline)) void done(void) {
    for (;;) __asm volatile("");
}
