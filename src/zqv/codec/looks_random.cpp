// Whether bytes look like the output of a wrong password, which is uniform
// random bytes.
//
// Each model below gives the first bytes a code length: a known file header
// (then a body), or a body alone, or a run of text anywhere. A body's models
// (text in UTF-8 or an 8-bit code page, a skewed byte histogram, 16-bit
// structure such as UTF-16, steps from byte to byte) cover a first part of
// it, the rest taken as random. The models' probabilities, weighted so that
// the weights add up to at most 1, form one distribution Q over strings of
// the sample's length; so for uniform bytes the chance that some model codes
// them in 8n - kMargin bits or less is at most 2^-kMargin (Kraft's
// inequality), whatever n is. Bytes that no model shortens by that much look
// random. No state, no allocation, no library beyond this file.
#include <cstdint>
#include <cstring>

#include "zqv.h"

namespace {

constexpr size_t kMinLength = 16;  // shorter: too short to tell
constexpr size_t kLook = 4096;     // bytes looked at
constexpr size_t kModelled = 1024;  // of them, bytes the models of a body cover
constexpr double kMargin = 12;     // bits: random bytes pass with probability >= 1 - 2^-12

// log2 for positive normal doubles, to about 1e-10, without libm.
double log2_of(double x) {
    uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    int exponent = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
    bits = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1023} << 52);
    double m = 0;
    std::memcpy(&m, &bits, sizeof m);
    if (m > 1.4142135623730951) {
        m /= 2;
        ++exponent;
    }
    // ln m = 2 atanh z with z = (m - 1) / (m + 1), |z| <= 0.172.
    const double z = (m - 1) / (m + 1), z2 = z * z;
    const double series =
        z * (1 + z2 * (1.0 / 3 + z2 * (1.0 / 5 + z2 * (1.0 / 7 + z2 * (1.0 / 9 + z2 / 11)))));
    return exponent + 2 * series * 1.4426950408889634;
}

// A probability as a numerator over a denominator, each a running product
// of factors from 1 to 2^22, kept in range by powers of two every 16 factors
// at most (tidy): no division per byte.
struct Prob {
    double num = 1, den = 1;
    int e = 0;  // the powers of two taken out of den, less those out of num
    void mul(double n, double d) {
        num *= n;
        den *= d;
    }
    void tidy() {
        if (den > 0x1p600) {
            den *= 0x1p-600;
            e += 600;
        }
        if (num > 0x1p600) {
            num *= 0x1p-600;
            e -= 600;
        }
    }
    double bits() const { return log2_of(den) - log2_of(num) + e; }
};

// --- Known headers -----------------------------------------------------------
// Bytes at offset 0; a mask byte of 0 leaves its byte free, others keep the
// bits they select. A match codes the selected bits in no bits at all.
struct Magic {
    const char* bytes;
    const char* mask;  // null: every bit
    unsigned char len;
};

#define ZQV_MAGIC(b) {b, nullptr, sizeof(b) - 1}
#define ZQV_MAGIC_MASKED(b, m) {b, m, sizeof(b) - 1}
constexpr Magic kMagics[] = {
    ZQV_MAGIC_MASKED("\x1f\x8b\x08\x00", "\xff\xff\xff\xe0"),  // gzip, deflate, no reserved flags
    ZQV_MAGIC("PK\x03\x04"), ZQV_MAGIC("PK\x05\x06"), ZQV_MAGIC("PK\x07\x08"),  // zip
    ZQV_MAGIC("\x89PNG\r\n\x1a\n"),
    ZQV_MAGIC("\xff\xd8\xff"),                    // JPEG
    ZQV_MAGIC("GIF8"),
    ZQV_MAGIC("II*\0"), ZQV_MAGIC("MM\0*"),       // TIFF
    ZQV_MAGIC("RIFF"),                            // WAV, AVI, WebP
    ZQV_MAGIC("FORM"),                            // IFF, AIFF
    ZQV_MAGIC("%PDF-"), ZQV_MAGIC("%!"),          // PDF, PostScript
    ZQV_MAGIC("\x7f" "ELF"),
    ZQV_MAGIC("\xfd" "7zXZ\0"),                   // xz
    ZQV_MAGIC("\x5d\0\0"),                        // lzma
    ZQV_MAGIC("\x28\xb5\x2f\xfd"),                // zstd
    ZQV_MAGIC_MASKED("BZh1", "\xff\xff\xff\xf0"),  // bzip2
    ZQV_MAGIC("7z\xbc\xaf\x27\x1c"),
    ZQV_MAGIC("Rar!\x1a\x07"),
    ZQV_MAGIC("\x04\x22\x4d\x18"),                // lz4
    ZQV_MAGIC("LZIP"),
    ZQV_MAGIC("MSCF"),                            // cabinet
    ZQV_MAGIC("OggS\0"),
    ZQV_MAGIC("fLaC"),
    ZQV_MAGIC("ID3"),                             // MP3 with a tag
    ZQV_MAGIC("MThd"),                            // MIDI
    ZQV_MAGIC("\x1a\x45\xdf\xa3"),                // Matroska, WebM
    ZQV_MAGIC("\x30\x26\xb2\x75\x8e\x66\xcf\x11"),  // ASF
    ZQV_MAGIC_MASKED("\0\0\0\0ftyp", "\0\0\0\0\xff\xff\xff\xff"),  // MP4, MOV, HEIF
    ZQV_MAGIC("SQLite format 3\0"),
    ZQV_MAGIC("\xde\x12\x04\x95"), ZQV_MAGIC("\x95\x04\x12\xde"),  // gettext catalogue
    ZQV_MAGIC("\xca\xfe\xba\xbe"),                // Java class, fat Mach-O
    ZQV_MAGIC("\0asm"),                           // WebAssembly
    ZQV_MAGIC("wOFF"), ZQV_MAGIC("wOF2"), ZQV_MAGIC("OTTO"), ZQV_MAGIC("ttcf"),  // fonts
    ZQV_MAGIC("\0\x01\0\0"),                      // TrueType
    ZQV_MAGIC("\x01" "fcp"),                      // PCF font
    ZQV_MAGIC("\x72\xb5\x4a\x86"),                // PSF2 font
    ZQV_MAGIC("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"),  // OLE2 (old office documents)
    ZQV_MAGIC("!<arch>\n"),                       // ar, Debian packages
    ZQV_MAGIC("TZif"),                            // time zone data
    ZQV_MAGIC_MASKED("\0\0\r\n", "\0\0\xff\xff"),  // Python bytecode
    ZQV_MAGIC("\xef\xbb\xbf"),                    // UTF-8 byte order mark
    ZQV_MAGIC("\xff\xfe"), ZQV_MAGIC("\xfe\xff"),  // UTF-16 byte order marks
    ZQV_MAGIC("\xed\xab\xee\xdb"),                // RPM
    ZQV_MAGIC("hsqs"),                            // squashfs
    ZQV_MAGIC("8BPS"),                            // Photoshop
    ZQV_MAGIC("\xd4\xc3\xb2\xa1"), ZQV_MAGIC("\xa1\xb2\xc3\xd4"),  // pcap
    ZQV_MAGIC("\x0a\x0d\x0d\x0a"),                // pcapng
    ZQV_MAGIC("AT&TFORM"),                        // DjVu
    ZQV_MAGIC("\0\0\0\x0cjP  "),                  // JPEG 2000
    ZQV_MAGIC("qoif"),
    ZQV_MAGIC("LUKS\xba\xbe"),
};
#undef ZQV_MAGIC
#undef ZQV_MAGIC_MASKED
// The headers and the handheld's database header share a quarter of Q.
constexpr unsigned kPrefixes = 64;
static_assert(sizeof kMagics / sizeof kMagics[0] + 1 <= kPrefixes, "prefix weights add up");

int popcount8(unsigned v) {
    int n = 0;
    for (; v != 0; v &= v - 1) ++n;
    return n;
}

// The bits a header's match saves; 0 when it does not match.
int magic_bits(const Magic& m, const unsigned char* p, size_t n) {
    if (n < m.len) return 0;
    int bits = 0;
    for (unsigned i = 0; i < m.len; ++i) {
        const unsigned mask = m.mask != nullptr ? static_cast<unsigned char>(m.mask[i]) : 0xffu;
        if (((p[i] ^ static_cast<unsigned char>(m.bytes[i])) & mask) != 0) return 0;
        bits += popcount8(mask);
    }
    return bits;
}

bool printable(unsigned c) { return c >= 0x20 && c < 0x7f; }

// A database of the handheld's kind: a 32-byte name of printable bytes ended
// and padded by zero bytes, and four-letter type and creator codes at 60 and
// 64. Returns its code length for the first 68 bytes, or a negative number.
double pdb_bits(const unsigned char* p, size_t n) {
    constexpr size_t kHeader = 68;
    if (n < kHeader) return -1;
    size_t name = 0;
    while (name < 32 && p[name] != 0) {
        if (!printable(p[name])) return -1;
        ++name;
    }
    if (name == 0 || name == 32) return -1;
    for (size_t i = 60; i < 68; ++i) {
        if (!printable(p[i])) return -1;
    }
    bool padded = true;
    for (size_t i = name; i < 32; ++i) padded = padded && p[i] == 0;
    constexpr double kPrintable = 6.569855608330948;  // log2(95)
    constexpr double kNameByte = 6.584962500721156;   // log2(96): printable or the end
    double bits = static_cast<double>(name + 1) * kNameByte + 1;  // + padded or not
    if (!padded) bits += 8.0 * static_cast<double>(31 - name);
    return bits + 28 * 8 + 8 * kPrintable;
}

// --- Models of the body --------------------------------------------------------
// Each predicts one byte at a time from what came before it. Checkpoints at
// 16, 32, ... bytes and at the end let a model cover only a first part.

// Byte frequencies counted as they come, with a prior weight for each value,
// in 64ths.
struct Adaptive {
    uint16_t count[256];
    const uint8_t* prior;  // per value, in 64ths
    uint32_t seen64;       // 64 * bytes seen + the prior's total
    Prob prob;
    void start(const uint8_t* weights, uint32_t total) {
        std::memset(count, 0, sizeof count);
        prior = weights;
        seen64 = total;
        prob = Prob{};
    }
    // Codes c, its probability scaled by 1 / `spread` (a break-off's share).
    void take(unsigned c, uint32_t spread = 1) {
        prob.mul(64.0 * count[c] + prior[c], static_cast<double>(seen64 * spread));
        ++count[c];
        seen64 += 64;
    }
};

struct Priors {
    uint8_t flat[256];  // 1/16 each: histograms of binary data
    uint8_t text[256];  // printable ASCII and blanks, then UTF-8 lead bytes
    uint8_t follow[256];  // continuation bytes after a UTF-8 lead byte
    uint8_t text8[256];   // printable ASCII and blanks, then the letters of 8-bit codes
    uint32_t flat_total, text_total, text8_total;
};

constexpr Priors make_priors() {
    Priors r{};
    for (unsigned c = 0; c < 256; ++c) {
        r.flat[c] = 4;
        const bool blank = c == '\t' || c == '\n' || c == '\r';
        r.text[c] = (c >= 0x20 && c < 0x7f) || blank ? 64 : (c >= 0xc2 && c <= 0xf4) ? 8 : 1;
        // ISO 8859, KOI8, Windows code pages: letters from 0xa0 (0xc0 in most).
        r.text8[c] = (c >= 0x20 && c < 0x7f) || blank ? 64 : c >= 0xc0 ? 24 : c >= 0xa0 ? 8
                   : c >= 0x80 ? 2 : 1;
        r.follow[c] = c >= 0xc2 && c <= 0xdf ? 1 : c >= 0xe0 && c <= 0xef ? 2
                    : c >= 0xf0 && c <= 0xf4 ? 3 : 0;
        r.flat_total += r.flat[c];
        r.text_total += r.text[c];
        r.text8_total += r.text8[c];
    }
    return r;
}
constexpr Priors kPriors = make_priors();

constexpr unsigned kModels = 5;  // histogram, UTF-8 text, 8-bit text, 16-bit, steps
constexpr unsigned kCheckpoints = 7;  // 16, 32, ..., 512, and the end

// The body's checkpoints: 16 << j below its length, then the length.
unsigned checkpoints(size_t len, size_t* at) {
    unsigned k = 0;
    for (size_t h = 16; h < len; h *= 2) at[k++] = h;
    at[k++] = len;
    return k;
}

// The code length of body bytes p[0..size): the best model and checkpoint
// over its first kModelled bytes, the rest random, or all of it random, with
// the weights of those choices. Returns early once it is `enough` or less.
// (Structure that shows only past 1024 bytes is rare: capping the models
// there changes no verdict on this system's files and makes the call on
// random bytes three times faster.)
double body_bits(const unsigned char* p, size_t size, double enough) {
    const size_t len = size < kModelled ? size : kModelled;
    const double past = 8.0 * static_cast<double>(size - len);
    const double random_bits = 8.0 * static_cast<double>(len);
    enough -= past;
    if (len < 1) return past + 1;
    size_t at[kCheckpoints + 1];
    const unsigned points = checkpoints(len, at);
    // Half for all random, the other half shared by model and checkpoint.
    const double choice = 1 + log2_of(static_cast<double>(kModels * points));
    double best = random_bits + 1;

    Adaptive histogram, text, text8, even, odd, steps;
    histogram.start(kPriors.flat, kPriors.flat_total);
    steps.start(kPriors.flat, kPriors.flat_total);
    text.start(kPriors.text, kPriors.text_total);
    text8.start(kPriors.text8, kPriors.text8_total);
    even.start(kPriors.flat, kPriors.flat_total);
    odd.start(kPriors.flat, kPriors.flat_total);
    Adaptive* const models[] = {&histogram, &steps, &even, &odd, &text, &text8};
    unsigned continuation = 0;  // UTF-8 continuation bytes still due
    constexpr uint32_t kBreak = 32;  // a sequence broken off: 1 in 32

    unsigned next = 0, last = 0;
    for (size_t i = 0; i < len; ++i) {
        const unsigned c = p[i];
        histogram.take(c);
        // The step from the byte before: counting, ramps, sampled signals.
        const unsigned step = (c - last) & 0xffu;
        steps.take(step);
        last = c;
        ((i & 1) != 0 ? odd : even).take(c);
        text8.take(c);
        if (continuation != 0 && (c & 0xc0) == 0x80) {
            text.prob.mul(kBreak - 1, 64.0 * kBreak);
            --continuation;
        } else {
            text.take(c, continuation != 0 ? kBreak : 1);
            continuation = kPriors.follow[c];
        }
        if ((i & 15) == 15) {
            for (Adaptive* a : models) a->prob.tidy();
        }
        if (i + 1 == at[next]) {
            for (Adaptive* a : models) a->prob.tidy();
            const double rest = 8.0 * static_cast<double>(len - i - 1) + choice;
            const double pair = even.prob.bits() + odd.prob.bits();
            double bits = histogram.prob.bits();
            if (text.prob.bits() < bits) bits = text.prob.bits();
            if (text8.prob.bits() < bits) bits = text8.prob.bits();
            if (pair < bits) bits = pair;
            if (steps.prob.bits() < bits) bits = steps.prob.bits();
            if (bits + rest < best) best = bits + rest;
            if (best <= enough) return best + past;
            ++next;
        }
    }
    return best + past;
}

// A run of printable text somewhere in binary data (names, strings, a key's
// user id): its start, its length (Elias gamma code) and its bytes out of the
// 95 printable ones and three blanks; the rest random. Returns the best code
// length, or the all-random one when no run pays.
double segment_bits(const unsigned char* p, size_t n) {
    constexpr double kTextByte = 6.614709844115208;  // log2(98)
    const double where = log2_of(static_cast<double>(n));
    double best = 8.0 * static_cast<double>(n);
    size_t run = 0;
    for (size_t i = 0; i <= n; ++i) {
        const unsigned c = i < n ? p[i] : 0;
        if (i < n && (printable(c) || c == '\t' || c == '\n' || c == '\r')) {
            ++run;
            continue;
        }
        if (run >= 16) {
            int log = 0;
            while ((size_t{2} << log) <= run) ++log;
            const double bits = where + 2 * log + 1 + kTextByte * static_cast<double>(run) +
                                8.0 * static_cast<double>(n - run);
            if (bits < best) best = bits;
        }
        run = 0;
    }
    return best;
}

} // namespace

int zqv_looks_random(const void* data, size_t len) {
    if (data == nullptr || len < kMinLength) return 0;
    const auto* p = static_cast<const unsigned char*>(data);
    size_t n = len < kLook ? len : kLook;
    // A plaintext that starts with a block of zero bytes keeps it under any
    // password: its first body block then equals the head block, and the two
    // decrypt alike. Only what follows can tell.
    static constexpr unsigned char kZeroBlock[8] = {};
    if (std::memcmp(p, kZeroBlock, sizeof kZeroBlock) == 0) {
        p += sizeof kZeroBlock;
        n -= sizeof kZeroBlock;
    }
    const double limit = 8.0 * static_cast<double>(n) - kMargin;
    // Q's shares: a known header then a body, 1/4 (each header 1/(4 * 64));
    // a body alone, 1/2; a run of text, 1/4.
    const double header = 2 + log2_of(kPrefixes);

    for (const Magic& m : kMagics) {
        const int saved = magic_bits(m, p, n);
        if (saved == 0) continue;
        const double fixed = header + 8.0 * m.len - saved;
        if (fixed + body_bits(p + m.len, n - m.len, limit - fixed) <= limit) return 0;
    }
    const double pdb = pdb_bits(p, n);
    if (pdb >= 0 && header + pdb + body_bits(p + 68, n - 68, limit - header - pdb) <= limit) return 0;
    if (2 + segment_bits(p, n) <= limit) return 0;
    return 1 + body_bits(p, n, limit - 1) <= limit ? 0 : 1;
}
