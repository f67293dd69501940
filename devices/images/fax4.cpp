// ITU-T T.6 (fax group 4) coding of bilevel rows.
//
// Each row is coded against the row above it (the first against an
// imaginary white row) as a list of changing elements: the positions where
// the colour differs from the pixel to the left, the pixel left of column 0
// being white.  In such a list the changes at even indices turn to black and
// the ones at odd indices back to white.  A 1 bit of the raw form is black.
//
// Decoding refuses what it cannot make sense of instead of guessing: codes
// that are not in the tables, positions outside the row or moving
// backwards, the extension codes, and a stream that ends before the last
// row.  Every mode moves the coding position to the right, so a hostile
// stream cannot loop.
#include "image_util.h"

#include <kestrix/kestrix.h>

#include <array>
#include <limits>

namespace kestrix {

namespace {

struct Code {
    uint16_t bits;
    uint8_t len;
};

// Run-length codes: terminating codes 0..63, make-up codes 64..1728 and the
// extended make-up codes 1792..2560 shared by both colours.
const char *const kWhiteTerm[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100"};
const char *const kWhiteMakeup[27] = {
    "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",  "01100100",
    "01100101",  "01101000",  "01100111",  "011001100", "011001101", "011010010", "011010011",
    "011010100", "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",
    "011011011", "010011000", "010011001", "010011010", "011000",    "010011011"};
const char *const kBlackTerm[64] = {
    "0000110111",   "010",          "11",           "10",           "011",          "0011",
    "0010",         "00011",        "000101",       "000100",       "0000100",      "0000101",
    "0000111",      "00000100",     "00000111",     "000011000",    "0000010111",   "0000011000",
    "0000001000",   "00001100111",  "00001101000",  "00001101100",  "00000110111",  "00000101000",
    "00000010111",  "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
    "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111"};
const char *const kBlackMakeup[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",  "000000110100",
    "000000110101",  "0000001101100", "0000001101101", "0000001001010", "0000001001011", "0000001001100",
    "0000001001101", "0000001110010", "0000001110011", "0000001110100", "0000001110101", "0000001110110",
    "0000001110111", "0000001010010", "0000001010011", "0000001010100", "0000001010101", "0000001011010",
    "0000001011011", "0000001100100", "0000001100101"};
const char *const kExtMakeup[13] = {"00000001000",  "00000001100",  "00000001101",  "000000010010",
                                    "000000010011", "000000010100", "000000010101", "000000010110",
                                    "000000010111", "000000011100", "000000011101", "000000011110",
                                    "000000011111"};

Code make_code(const char *s) {
    Code c{0, 0};
    for (; *s != '\0'; ++s) {
        c.bits = static_cast<uint16_t>(c.bits << 1 | (*s == '1' ? 1 : 0));
        ++c.len;
    }
    return c;
}

constexpr unsigned kPeek = 13; // longest run code is 13 bits
constexpr int kInvalid = -1;   // no code starts with these bits
constexpr uint32_t kMaxRun = 1u << 30;

struct RunTable {
    // Indexed by the next 13 bits: the run the code stands for and its
    // length (len 0: no code).
    std::array<int32_t, 1u << kPeek> run{};
    std::array<uint8_t, 1u << kPeek> len{};
    Code term[64]{};
    Code makeup[40]{}; // 64 .. 2560 in steps of 64, index run / 64 - 1

    void add(const char *s, int32_t value) {
        Code c = make_code(s);
        unsigned shift = kPeek - c.len;
        for (unsigned i = 0; i < (1u << shift); ++i) {
            unsigned idx = (unsigned{c.bits} << shift) | i;
            run[idx] = value;
            len[idx] = c.len;
        }
    }
    explicit RunTable(bool black) {
        run.fill(kInvalid);
        const char *const *t = black ? kBlackTerm : kWhiteTerm;
        const char *const *m = black ? kBlackMakeup : kWhiteMakeup;
        for (int i = 0; i < 64; ++i) {
            add(t[i], i);
            term[i] = make_code(t[i]);
        }
        for (int i = 0; i < 27; ++i) {
            add(m[i], (i + 1) * 64);
            makeup[i] = make_code(m[i]);
        }
        for (int i = 0; i < 13; ++i) {
            add(kExtMakeup[i], 1792 + i * 64);
            makeup[27 + i] = make_code(kExtMakeup[i]);
        }
    }
};

const RunTable &table(bool black) {
    static const RunTable white_t(false);
    static const RunTable black_t(true);
    return black ? black_t : white_t;
}

// ---- bit I/O ----

class BitWriter {
  public:
    explicit BitWriter(std::vector<uint8_t> &out) : out_(out) {}
    void put(uint32_t bits, unsigned n) {
        acc_ = (acc_ << n) | (bits & ((1u << n) - 1));
        nacc_ += n;
        while (nacc_ >= 8) {
            nacc_ -= 8;
            out_.push_back(static_cast<uint8_t>(acc_ >> nacc_));
        }
    }
    void put(Code c) { put(c.bits, c.len); }
    void flush() {
        if (nacc_ > 0) {
            out_.push_back(static_cast<uint8_t>(acc_ << (8 - nacc_)));
            nacc_ = 0;
        }
    }

  private:
    std::vector<uint8_t> &out_;
    uint64_t acc_ = 0;
    unsigned nacc_ = 0;
};

class BitReader {
  public:
    BitReader(const uint8_t *d, size_t n) : d_(d), nbits_(n * 8) {}
    // The next n bits (n <= 16), zeros past the end.
    uint32_t peek(unsigned n) const {
        uint32_t v = 0;
        size_t p = pos_;
        size_t byte = p >> 3;
        // Three bytes cover any 16 bits at any offset.
        uint32_t w = 0;
        for (size_t i = 0; i < 3; ++i) {
            w = (w << 8) | (byte + i < (nbits_ >> 3) ? d_[byte + i] : 0u);
        }
        v = (w >> (24 - (p & 7) - n)) & ((1u << n) - 1);
        return v;
    }
    bool skip(unsigned n) {
        if (pos_ + n > nbits_) {
            return false;
        }
        pos_ += n;
        return true;
    }
    size_t left() const { return nbits_ - pos_; }

  private:
    const uint8_t *d_;
    size_t nbits_;
    size_t pos_ = 0;
};

// One run of a colour: make-up codes then a terminating code.
bool read_run(BitReader &br, bool black, uint32_t &out) {
    const RunTable &t = table(black);
    uint32_t total = 0;
    for (;;) {
        uint32_t idx = br.peek(kPeek);
        int32_t r = t.run[idx];
        if (r == kInvalid || !br.skip(t.len[idx])) {
            return false;
        }
        total += static_cast<uint32_t>(r);
        if (total > kMaxRun) {
            return false;
        }
        if (r < 64) {
            out = total;
            return true;
        }
    }
}

void write_run(BitWriter &bw, bool black, uint32_t run) {
    const RunTable &t = table(black);
    while (run >= 2560) {
        bw.put(t.makeup[39]);
        run -= 2560;
    }
    if (run >= 64) {
        bw.put(t.makeup[run / 64 - 1]);
        run %= 64;
    }
    bw.put(t.term[run]);
}

// Two-dimensional mode codes.
enum Mode { kPass, kHoriz, kV0, kVR1, kVR2, kVR3, kVL1, kVL2, kVL3, kExt, kEol, kBad };

Mode read_mode(BitReader &br) {
    uint32_t b = br.peek(7);
    struct M {
        unsigned len;
        uint32_t code;
        Mode m;
    };
    static const M modes[] = {{1, 0x1, kV0},   {3, 0x3, kVR1}, {3, 0x2, kVL1}, {3, 0x1, kHoriz},
                              {4, 0x1, kPass}, {6, 0x3, kVR2}, {6, 0x2, kVL2}, {7, 0x3, kVR3},
                              {7, 0x2, kVL3},  {7, 0x1, kExt}};
    for (const M &m : modes) {
        if ((b >> (7 - m.len)) == m.code) {
            if (!br.skip(m.len)) {
                return kBad;
            }
            return m.m;
        }
    }
    // Seven zero bits: an EOL (000000000001) is the only thing that starts
    // so in a valid stream.
    if (br.peek(12) == 1) {
        br.skip(12);
        return kEol;
    }
    return kBad;
}

// Changing elements of a row stored in a byte-aligned buffer, followed by
// two sentinels at w.
void find_changes(const uint8_t *row, uint32_t w, std::vector<uint32_t> &ch) {
    ch.clear();
    bool colour = false; // white left of column 0
    uint32_t x = 0;
    while (x < w) {
        // Skip whole bytes of the current colour.
        if ((x & 7) == 0) {
            uint8_t same = colour ? 0xff : 0x00;
            while (x + 8 <= w && row[x >> 3] == same) {
                x += 8;
            }
            if (x >= w) {
                break;
            }
        }
        bool b = (row[x >> 3] >> (7 - (x & 7))) & 1;
        if (b != colour) {
            ch.push_back(x);
            colour = b;
        }
        ++x;
    }
    ch.push_back(w);
    ch.push_back(w);
}

// First change on the reference row right of a0 that turns to the colour
// opposite to `black` (even index: to black), from index hint on.
size_t find_b1(const std::vector<uint32_t> &ref, size_t hint, int64_t a0, bool black) {
    size_t i = hint;
    // The hint never passes a0's position, so step back at most a little.
    while (i > 0 && static_cast<int64_t>(ref[i - 1]) > a0) {
        --i;
    }
    while (i < ref.size() && static_cast<int64_t>(ref[i]) <= a0) {
        ++i;
    }
    // Parity: even indices turn to black, wanted when the current colour is
    // white.
    if (i < ref.size() && ((i & 1) != 0) != black) {
        ++i;
    }
    if (i >= ref.size()) {
        i = ref.size() - 1;
    }
    return i;
}

} // namespace

bool fax4_decode_into(const uint8_t *data, size_t len, uint32_t w, uint32_t h, uint8_t *dst, size_t dst_off) {
    if (w == 0 || h == 0 || (data == nullptr && len != 0)) {
        return false;
    }
    BitReader br(data, len);
    std::vector<uint32_t> ref{w, w};
    std::vector<uint32_t> cur;
    cur.reserve(64);
    for (uint32_t row = 0; row < h; ++row) {
        cur.clear();
        int64_t a0 = -1;
        bool black = false;
        size_t hint = 0;
        size_t out_row = dst_off + size_t{row} * w;
        while (a0 < static_cast<int64_t>(w)) {
            size_t i1 = find_b1(ref, hint, a0, black);
            hint = i1;
            int64_t b1 = ref[i1];
            int64_t b2 = i1 + 1 < ref.size() ? ref[i1 + 1] : w;
            int64_t start = a0 < 0 ? 0 : a0;
            Mode m = read_mode(br);
            switch (m) {
            case kPass:
                if (black && b2 > start) {
                    set_bits(dst, out_row + static_cast<size_t>(start), static_cast<size_t>(b2 - start));
                }
                a0 = b2;
                break;
            case kHoriz: {
                uint32_t r1 = 0;
                uint32_t r2 = 0;
                if (!read_run(br, black, r1) || !read_run(br, !black, r2)) {
                    return false;
                }
                int64_t a1 = start + r1;
                int64_t a2 = a1 + r2;
                if (a2 > static_cast<int64_t>(w) || a2 <= a0 || (a0 < 0 && a2 == 0 && r1 == 0)) {
                    return false;
                }
                if (a2 == start) {
                    return false; // no progress
                }
                if (black && r1 > 0) {
                    set_bits(dst, out_row + static_cast<size_t>(start), r1);
                } else if (!black && r2 > 0) {
                    set_bits(dst, out_row + static_cast<size_t>(a1), r2);
                }
                cur.push_back(static_cast<uint32_t>(a1));
                cur.push_back(static_cast<uint32_t>(a2));
                a0 = a2;
                break;
            }
            case kV0:
            case kVR1:
            case kVR2:
            case kVR3:
            case kVL1:
            case kVL2:
            case kVL3: {
                static const int delta[] = {0, 0, 0, 1, 2, 3, -1, -2, -3};
                int64_t a1 = b1 + delta[m];
                if (a1 <= a0 || a1 > static_cast<int64_t>(w) || a1 < 0) {
                    return false;
                }
                if (black && a1 > start) {
                    set_bits(dst, out_row + static_cast<size_t>(start), static_cast<size_t>(a1 - start));
                }
                cur.push_back(static_cast<uint32_t>(a1));
                a0 = a1;
                black = !black;
                break;
            }
            default:
                return false; // extensions, EOL/EOFB before the last row, bad bits
            }
        }
        // The reference for the next row: this row's changes inside it.
        ref.clear();
        for (uint32_t c : cur) {
            if (c < w) {
                ref.push_back(c);
            }
        }
        // A zero-length run in horizontal mode repeats a position; two equal
        // changes cancel out.
        std::vector<uint32_t> clean;
        clean.reserve(ref.size() + 2);
        for (uint32_t c : ref) {
            if (!clean.empty() && clean.back() == c) {
                clean.pop_back();
            } else {
                clean.push_back(c);
            }
        }
        clean.push_back(w);
        clean.push_back(w);
        ref.swap(clean);
    }
    return true;
}

bool fax4_encode(const uint8_t *bits, size_t stride_bits, uint32_t w, uint32_t h, std::vector<uint8_t> &out) {
    if (bits == nullptr || w == 0 || h == 0 || stride_bits < w) {
        return false;
    }
    BitWriter bw(out);
    size_t row_bytes = (size_t{w} + 7) / 8;
    std::vector<uint8_t> row(row_bytes + 1);
    std::vector<uint32_t> ref{w, w};
    std::vector<uint32_t> cur;
    for (uint32_t y = 0; y < h; ++y) {
        size_t off = size_t{y} * stride_bits;
        const uint8_t *src;
        if ((off & 7) == 0) {
            src = bits + (off >> 3);
        } else {
            copy_bits_out(bits, off, w, row.data());
            src = row.data();
        }
        find_changes(src, w, cur);
        int64_t a0 = -1;
        bool black = false;
        size_t ia = 0; // index in cur of the first change right of a0
        size_t hint = 0;
        while (a0 < static_cast<int64_t>(w)) {
            while (static_cast<int64_t>(cur[ia]) <= a0) {
                ++ia;
            }
            int64_t a1 = cur[ia];
            size_t i1 = find_b1(ref, hint, a0, black);
            hint = i1;
            int64_t b1 = ref[i1];
            int64_t b2 = i1 + 1 < ref.size() ? ref[i1 + 1] : w;
            if (b2 < a1) {
                bw.put(0x1, 4); // pass
                a0 = b2;
            } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
                static const Code vcodes[7] = {{0x2, 7}, {0x2, 6}, {0x2, 3}, {0x1, 1},
                                               {0x3, 3}, {0x3, 6}, {0x3, 7}};
                bw.put(vcodes[a1 - b1 + 3]);
                a0 = a1;
                black = !black;
            } else {
                int64_t a2 = cur[ia + 1 < cur.size() ? ia + 1 : ia];
                int64_t start = a0 < 0 ? 0 : a0;
                bw.put(0x1, 3); // horizontal
                write_run(bw, black, static_cast<uint32_t>(a1 - start));
                write_run(bw, !black, static_cast<uint32_t>(a2 - a1));
                a0 = a2;
            }
        }
        cur.pop_back(); // keep one sentinel pair: cur already ends w, w
        cur.push_back(w);
        ref.swap(cur);
    }
    // EOFB: two EOL codes.
    bw.put(0x001, 12);
    bw.put(0x001, 12);
    bw.flush();
    return true;
}

void copy_bits_out(const uint8_t *src, size_t src_off, size_t nbits, uint8_t *dst) {
    size_t nbytes = (nbits + 7) / 8;
    unsigned sh = src_off & 7;
    const uint8_t *s = src + (src_off >> 3);
    size_t src_bytes = (sh + nbits + 7) / 8;
    for (size_t i = 0; i < nbytes; ++i) {
        unsigned v = static_cast<unsigned>(s[i]) << 8;
        if (sh != 0 && i + 1 < src_bytes) {
            v |= s[i + 1];
        }
        dst[i] = static_cast<uint8_t>(v >> (8 - sh));
    }
    if ((nbits & 7) != 0) {
        dst[nbytes - 1] &= static_cast<uint8_t>(0xff00u >> (nbits & 7));
    }
}

void copy_bits_in(const uint8_t *src, size_t nbits, uint8_t *dst, size_t dst_off) {
    unsigned sh = dst_off & 7;
    uint8_t *d = dst + (dst_off >> 3);
    size_t full = nbits / 8;
    for (size_t i = 0; i < full; ++i) {
        d[i] |= static_cast<uint8_t>(src[i] >> sh);
        if (sh != 0) {
            d[i + 1] |= static_cast<uint8_t>(src[i] << (8 - sh));
        }
    }
    for (size_t b = full * 8; b < nbits; ++b) {
        if ((src[b >> 3] >> (7 - (b & 7))) & 1) {
            size_t o = dst_off + b;
            dst[o >> 3] |= static_cast<uint8_t>(0x80u >> (o & 7));
        }
    }
}

} // namespace kestrix

using namespace kestrix;

uint8_t *Q_fax4_compress(const uint8_t *bits, size_t stride_bits, uint32_t width, uint32_t height,
                         size_t *outlen) {
    std::vector<uint8_t> out;
    if (outlen == nullptr || !fax4_encode(bits, stride_bits, width, height, out)) {
        return nullptr;
    }
    return hand_out(out, outlen);
}

uint8_t *Q_fax4_uncompress(const uint8_t *data, size_t len, uint32_t width, uint32_t height) {
    if (data == nullptr || len == 0 || width == 0 || height == 0) {
        return nullptr;
    }
    uint64_t pixels = uint64_t{width} * height;
    if (pixels > Q_BILEVEL_MAX_PIXELS) {
        return nullptr;
    }
    std::vector<uint8_t> out((pixels + 7) / 8);
    if (!fax4_decode_into(data, len, width, height, out.data(), 0)) {
        return nullptr;
    }
    return hand_out(out, nullptr);
}
