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

#ifdef SEMIHOSTING_EXIT
/* Under QEMU (built for its -M microbit map, perf/workload/microbit.ld): the result as eight
 * hex digits on the semihosting console, then the semihosting exit ends the emulator. */
static void semihost(uint32_t op, const void* arg) {
    register uint32_t r0 __asm("r0") = op;
    register const void* r1 __asm("r1") = arg;
    __asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
}

__attribute__((noinline)) void done(void) {
    static char line[10];
    for (int i = 0; i < 8; i++) line[i] = "0123456789abcdef"[(result >> (28 - 4 * i)) & 0xFu];
    line[8] = '\n';
    line[9] = 0;
    semihost(0x04, line);            /* SYS_WRITE0 */
    semihost(0x18, (void*)0x20026u); /* SYS_EXIT, ADP_Stopped_ApplicationExit */
    for (;;) __asm volatile("");
}
#else
__attribute__((noinline)) void done(void) {
    for (;;) __asm volatile("");
}
#endif
