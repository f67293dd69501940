// Read cursors over received bytes, and the STX ... ETX LRC frame reader.
#include <corlane/parser.h>

#include "bytes.h"
#include "util.h"

#include <algorithm>
#include <new>
#include <string_view>
#include <vector>

using corlane::guarded;

// Storage a parser keeps once emptied; more is given back.
constexpr size_t kKeepCapacity = 256 * 1024;

// Holds received bytes and a read cursor. Bytes before pos are consumed and those from pos on are
// unread. pos must never exceed bytes.size(), because left() subtracts unsigned values. Reads
// check left() first, build their result from cur(), and call advance last, so a read that fails
// leaves the cursor where it was. Pointers from cur() or view() last only until the bytes change,
// which advance itself may cause through settle.
struct Q_parser {
    corlane::Bytes bytes;
    size_t pos = 0;
    // A stack of saved values of pos, newest last. They are offsets from the start of bytes, so
    // the front must not be dropped while one is held, and settle does nothing until the stack is
    // empty.
    std::vector<size_t> marks;

    size_t left() const { return bytes.size() - pos; }
    const uint8_t *cur() const { return bytes.data() + pos; }
    std::string_view view() const { return {reinterpret_cast<const char *>(cur()), left()}; }

    // Releases consumed bytes once no mark can bring them back; large
    // consumed prefixes are dropped, small ones wait to be dropped together.
    void settle() {
        if (!marks.empty() || pos == 0) {
            return;
        }
        if (pos == bytes.size()) {
            // Everything was consumed: storage grown for a large message is
            // freed now rather than kept for the life of the parser.
            bytes.clear_release(kKeepCapacity);
            // The two conditions keep moving cheap: at least 4096 bytes are gained, and no more
            // bytes are moved than were consumed. With 10000 bytes held, a cursor at 4096 waits,
            // while one at 5000 drops 5000 and keeps 5000.
            pos = 0;
        } else if (pos >= 4096 && pos * 2 >= bytes.size()) {
            bytes.drop_front(pos);
            pos = 0;
        }
    }

    // Does no range check of its own. The caller must already know that n is at most left().
    void advance(size_t n) {
        pos += n;
        settle();
    }
};

namespace {

Q_parser_t *make_parser(const void *data, size_t len) {
    auto *p = new (std::nothrow) Q_parser;
    // If the bytes cannot be stored, the half-built parser is deleted, so callers see either a
    // filled parser or null.
    if (p != nullptr && !p->bytes.append(data, len)) {
        delete p;
        return nullptr;
    }
    return p;
}

// Shared by the string and sub-parser reads. make turns the next n bytes into a new object, and
// null from it means nothing is consumed.
template <typename T> T *take_sub(Q_parser_t *p, size_t n, T *(*make)(const void *, size_t)) {
    if (p == nullptr || p->left() < n) {
        return nullptr;
    }
    T *out = make(p->cur(), n);
    if (out != nullptr) {
        // This has to follow make, because advancing may release the very bytes that make reads
        // from.
        p->advance(n);
    }
    return out;
}

char *make_str(const void *data, size_t len) {
    return corlane::dup_bytes(data, len);
}

} // namespace

extern "C" {

Q_API Q_parser_t *Q_parser_create(void) {
    return new (std::nothrow) Q_parser;
}

Q_API Q_parser_t *Q_parser_create_data(const void *data, size_t len) {
    if (data == nullptr && len != 0) {
        return nullptr;
    }
    return make_parser(data, len);
}

Q_API void Q_parser_destroy(Q_parser_t *p) {
    delete p;
}

// Copies only the unread bytes. Consumed data and marks are left behind, so the duplicate starts
// at position zero.
Q_API Q_parser_t *Q_parser_duplicate(const Q_parser_t *p) {
    return p ? make_parser(p->cur(), p->left()) : nullptr;
}

Q_API bool Q_parser_append(Q_parser_t *p, const void *data, size_t len) {
    if (p == nullptr || (data == nullptr && len != 0)) {
        return false;
    }
    return p->bytes.append(data, len);
}

Q_API bool Q_parser_prepend(Q_parser_t *p, const void *data, size_t len) {
    if (p == nullptr || (data == nullptr && len != 0)) {
        return false;
    }
    // Saved offsets would point at the wrong bytes once the front changes, so marks are given up,
    // and a later rewind returns false.
    p->marks.clear();
    // The source may lie in the consumed part, so copy it before dropping.
    corlane::Bytes copy;
    if (!copy.append(data, len)) {
        return false;
    }
    // Consumed bytes go first, so that the new data ends up directly in front of the unread bytes.
    p->bytes.drop_front(p->pos);
    p->pos = 0;
    return p->bytes.insert_front(copy.data(), len);
}

Q_API size_t Q_parser_len(const Q_parser_t *p) {
    return p ? p->left() : 0;
}

Q_API bool Q_parser_is_empty(const Q_parser_t *p) {
    return Q_parser_len(p) == 0;
}

// The pointer is valid only until the parser is next changed. A null parser still yields a
// non-null pointer, to go with a length of zero.
Q_API const uint8_t *Q_parser_data(const Q_parser_t *p) {
    return p ? p->cur() : reinterpret_cast<const uint8_t *>("");
}

Q_API void Q_parser_clear(Q_parser_t *p) {
    if (p != nullptr) {
        p->marks.clear();
        p->bytes.clear_release(kKeepCapacity);
        p->pos = 0;
    }
}

// Marks nest: each one is ended by a single Q_parser_rewind or Q_parser_unmark, newest first.
// Until the last is gone, consumed bytes stay in memory.
Q_API void Q_parser_mark(Q_parser_t *p) {
    if (p != nullptr) {
        corlane::guarded_void([&] { p->marks.push_back(p->pos); });
    }
}

Q_API bool Q_parser_rewind(Q_parser_t *p) {
    if (p == nullptr || p->marks.empty()) {
        return false;
    }
    // A mark is used up by rewinding to it. To try again from the same place, mark again.
    p->pos = p->marks.back();
    p->marks.pop_back();
    // While marks were held, settle did nothing. If this was the last one, bytes consumed before
    // it can go now.
    p->settle();
    return true;
}

// Keeps the cursor where it is and gives up only the chance to return, which is the way to accept
// what was read since the mark.
Q_API bool Q_parser_unmark(Q_parser_t *p) {
    if (p == nullptr || p->marks.empty()) {
        return false;
    }
    p->marks.pop_back();
    p->settle();
    return true;
}

Q_API bool Q_parser_peek(const Q_parser_t *p, void *out, size_t n) {
    if (p == nullptr || p->left() < n || (out == nullptr && n != 0)) {
        return false;
    }
    // out may be null when n is zero, and memcpy must not be given a null pointer even for zero
    // bytes.
    if (n != 0) {
        std::memcpy(out, p->cur(), n);
    }
    return true;
}

Q_API bool Q_parser_peek_byte(const Q_parser_t *p, size_t offset, uint8_t *out) {
    if (p == nullptr || offset >= p->left()) {
        return false;
    }
    if (out != nullptr) {
        *out = p->cur()[offset];
    }
    return true;
}

Q_API bool Q_parser_read(Q_parser_t *p, void *out, size_t n) {
    // Peek does the null and length checks, so a short parser is neither read nor advanced.
    if (!Q_parser_peek(p, out, n)) {
        return false;
    }
    p->advance(n);
    return true;
}

Q_API bool Q_parser_read_byte(Q_parser_t *p, uint8_t *out) {
    // Reading into a local lets callers pass a null out to skip one byte.
    uint8_t b = 0;
    if (!Q_parser_read(p, &b, 1)) {
        return false;
    }
    if (out != nullptr) {
        *out = b;
    }
    return true;
}

Q_API bool Q_parser_consume(Q_parser_t *p, size_t n) {
    if (p == nullptr || p->left() < n) {
        return false;
    }
    p->advance(n);
    return true;
}

Q_API size_t Q_parser_consume_while(Q_parser_t *p, uint8_t byte) {
    if (p == nullptr) {
        return 0;
    }
    size_t n = 0;
    while (n < p->left() && p->cur()[n] == byte) {
        ++n;
    }
    p->advance(n);
    return n;
}

// Stops in front of the first byte found in set and returns how many were skipped. A null or empty
// set matches nothing, so everything unread is skipped.
Q_API size_t Q_parser_skip_until_any(Q_parser_t *p, const void *set, size_t setlen) {
    if (p == nullptr) {
        return 0;
    }
    const auto *s = static_cast<const uint8_t *>(set);
    size_t n = 0;
    while (n < p->left() && (s == nullptr || std::memchr(s, p->cur()[n], setlen) == nullptr)) {
        ++n;
    }
    p->advance(n);
    return n;
}

// order picks the format: 0 is ASCII decimal digits, 1 is binary with the high byte first, 2 is
// binary with the low byte first. Bytes 01 02 give 258 with order 1 and 513 with order 2. A
// rejected field is not consumed and out is not written.
Q_API bool Q_parser_read_uint(Q_parser_t *p, int order, unsigned width, uint64_t *out) {
    if (p == nullptr || width == 0 || p->left() < width) {
        return false;
    }
    const uint8_t *d = p->cur();
    uint64_t v = 0;
    switch (order) {
    case 0:
        // The largest 64-bit value has 20 decimal digits. Some 20-digit numbers are still too
        // large, so the loop checks each multiplication and addition for overflow as well.
        if (width > 20) {
            return false;
        }
        for (unsigned i = 0; i < width; ++i) {
            if (d[i] < '0' || d[i] > '9' || __builtin_mul_overflow(v, 10u, &v) ||
                __builtin_add_overflow(v, static_cast<unsigned>(d[i] - '0'), &v)) {
                return false;
            }
        }
        break;
    case 1:
    case 2:
        if (width > 8) {
            return false;
        }
        for (unsigned i = 0; i < width; ++i) {
            // The loop always feeds the high byte first, and for order 2 it gets that by indexing
            // from the end of the field.
            v = (v << 8) | d[order == 1 ? i : width - 1 - i];
        }
        break;
    default:
        return false;
    }
    if (out != nullptr) {
        *out = v;
    }
    p->advance(width);
    return true;
}

Q_API bool Q_parser_read_uint_hex(Q_parser_t *p, unsigned width, uint64_t *out) {
    // Sixteen hex digits fill 64 bits exactly, so the shifts below cannot lose a digit.
    if (p == nullptr || width == 0 || width > 16 || p->left() < width) {
        return false;
    }
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
        int h = corlane::hex_value(p->cur()[i]);
        if (h < 0) {
            return false;
        }
        // Each digit moves the value up four bits: "1F" gives 1, then 16 + 15 = 31.
        v = (v << 4) | static_cast<unsigned>(h);
    }
    if (out != nullptr) {
        *out = v;
    }
    p->advance(width);
    return true;
}

Q_API bool Q_parser_read_bcd(Q_parser_t *p, unsigned width, uint64_t *out) {
    // Ten bytes hold twenty decimal digits, the most a 64-bit value can need. The overflow checks
    // catch the twenty-digit numbers that do not fit.
    if (p == nullptr || width == 0 || width > 10 || p->left() < width) {
        return false;
    }
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
        unsigned hi = p->cur()[i] >> 4;
        unsigned lo = p->cur()[i] & 0x0F;
        // Each byte carries two digits, so the value grows by a factor of 100: 0x12 0x34 gives 12,
        // then 1234. A nibble above 9 is not a decimal digit and rejects the whole field.
        if (hi > 9 || lo > 9 || __builtin_mul_overflow(v, 100u, &v) ||
            __builtin_add_overflow(v, hi * 10 + lo, &v)) {
            return false;
        }
    }
    if (out != nullptr) {
        *out = v;
    }
    p->advance(width);
    return true;
}

// Unlike the numeric read, this keeps leading zeros and has no 64-bit limit: 0x01 0x23 gives
// "0123".
Q_API char *Q_parser_read_bcd_str(Q_parser_t *p, size_t width) {
    if (p == nullptr || p->left() < width || width > SIZE_MAX / 4) {
        return nullptr;
    }
    return guarded<char *>(nullptr, [&]() -> char * {
        std::string s;
        s.reserve(2 * width);
        for (size_t i = 0; i < width; ++i) {
            unsigned hi = p->cur()[i] >> 4;
            unsigned lo = p->cur()[i] & 0x0F;
            if (hi > 9 || lo > 9) {
                return nullptr;
            }
            s += static_cast<char>('0' + hi);
            s += static_cast<char>('0' + lo);
        }
        char *out = corlane::dup_str(s);
        if (out != nullptr) {
            p->advance(width);
        }
        return out;
    });
}

Q_API char *Q_parser_read_hex(Q_parser_t *p, size_t n) {
    // The bound on n keeps 2 * n + 1 from wrapping round to a small allocation.
    if (p == nullptr || p->left() < n || n > SIZE_MAX / 4) {
        return nullptr;
    }
    auto *out = static_cast<char *>(std::malloc(2 * n + 1));
    if (out == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = corlane::kHexUpper[p->cur()[i] >> 4];
        out[2 * i + 1] = corlane::kHexUpper[p->cur()[i] & 0x0F];
    }
    out[2 * n] = '\0';
    p->advance(n);
    return out;
}

Q_API char *Q_parser_read_str(Q_parser_t *p, size_t n) {
    return take_sub<char>(p, n, make_str);
}

Q_API char *Q_parser_read_rest(Q_parser_t *p) {
    return p ? Q_parser_read_str(p, p->left()) : nullptr;
}

Q_API Q_parser_t *Q_parser_read_sub(Q_parser_t *p, size_t n) {
    return take_sub<Q_parser_t>(p, n, make_parser);
}

// Returns the text before the separator and consumes the separator too: "ab;cd" gives "ab" and
// leaves "cd". Without a separator, end_ok decides whether the rest counts as the last piece. Once
// nothing is left the result is null, so "ab;" yields one piece, with no empty one after it.
Q_API char *Q_parser_read_str_until(Q_parser_t *p, char sep, bool end_ok) {
    long at = Q_parser_find_byte(p, static_cast<uint8_t>(sep));
    if (at < 0) {
        return end_ok && !Q_parser_is_empty(p) ? Q_parser_read_rest(p) : nullptr;
    }
    char *s = Q_parser_read_str(p, static_cast<size_t>(at));
    if (s != nullptr) {
        // The separator is skipped only after the text was copied. If the copy fails, both remain
        // unread.
        p->advance(1);
    }
    return s;
}

Q_API Q_parser_t *Q_parser_read_sub_until(Q_parser_t *p, char sep, bool end_ok) {
    long at = Q_parser_find_byte(p, static_cast<uint8_t>(sep));
    if (at < 0) {
        return end_ok && !Q_parser_is_empty(p) ? Q_parser_read_sub(p, p->left()) : nullptr;
    }
    Q_parser_t *sub = Q_parser_read_sub(p, static_cast<size_t>(at));
    if (sub != nullptr) {
        p->advance(1);
    }
    return sub;
}

// The result is an offset from the cursor, not from the start of the storage. An empty needle is
// found at offset 0.
Q_API long Q_parser_find(const Q_parser_t *p, const void *needle, size_t nlen) {
    if (p == nullptr || (needle == nullptr && nlen != 0)) {
        return -1;
    }
    size_t at = p->view().find(std::string_view(static_cast<const char *>(needle), nlen));
    return at == std::string_view::npos ? -1 : static_cast<long>(at);
}

Q_API long Q_parser_find_byte(const Q_parser_t *p, uint8_t byte) {
    if (p == nullptr || p->left() == 0) {
        return -1;
    }
    const void *hit = std::memchr(p->cur(), byte, p->left());
    return hit ? static_cast<long>(static_cast<const uint8_t *>(hit) - p->cur()) : -1;
}

Q_API Q_list_str_t *Q_parser_split_str(const Q_parser_t *p, char sep, unsigned list_flags) {
    if (p == nullptr) {
        return nullptr;
    }
    Q_list_str_t *l = Q_list_str_create(list_flags);
    // With nothing unread the list comes back empty, whereas Q_list_str_split turns an empty text
    // into one empty item.
    if (l == nullptr || p->left() == 0) {
        return l;
    }
    std::string_view s = p->view();
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        size_t end = at == std::string_view::npos ? s.size() : at;
        // Adding a duplicate to a unique list still returns true, so only a real failure ends the
        // split here.
        if (!Q_list_str_add_len(l, s.data() + start, end - start)) {
            Q_list_str_destroy(l);
            return nullptr;
        }
        if (at == std::string_view::npos) {
            return l;
        }
        start = at + 1;
    }
}

// Leaves the parser itself unread. Each part is a separate parser holding its own bytes, and
// destroying the list destroys the parts, so take a part out of the list to keep it longer.
Q_API Q_list_t *Q_parser_split(const Q_parser_t *p, char sep) {
    if (p == nullptr) {
        return nullptr;
    }
    Q_list_t *l = Q_list_create(
        0, [](void *item) { Q_parser_destroy(static_cast<Q_parser_t *>(item)); }, nullptr);
    if (l == nullptr || p->left() == 0) {
        return l;
    }
    std::string_view s = p->view();
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        size_t end = at == std::string_view::npos ? s.size() : at;
        Q_parser_t *part = make_parser(s.data() + start, end - start);
        if (part == nullptr || !Q_list_add(l, part)) {
            // A part that could not be added is not owned by the list yet, so it is destroyed
            // separately. The parts added earlier go with the list.
            Q_parser_destroy(part);
            Q_list_destroy(l);
            return nullptr;
        }
        if (at == std::string_view::npos) {
            return l;
        }
        start = at + 1;
    }
}

// Reads one frame of STX, payload, ETX and a check byte that is the XOR of the payload, with STX
// and ETX mixed in if the flags ask for it. Good frames and frames with a wrong check byte are
// consumed. The incomplete and garbage results leave the cursor alone, so the caller must append
// more data or skip the stray bytes before calling again.
Q_API int Q_parser_read_frame_lrc(Q_parser_t *p, Q_parser_t **msg, unsigned flags) {
    if (msg != nullptr) {
        *msg = nullptr;
    }
    if (p == nullptr || p->left() == 0) {
        return Q_PARSER_FRAME_INCOMPLETE;
    }
    const uint8_t *d = p->cur();
    if (d[0] != Q_STX) {
        return Q_PARSER_FRAME_GARBAGE;
    }
    // The first ETX ends the payload, so a payload cannot contain that byte. The check byte can
    // equal ETX, since it is read by position.
    const void *etx = p->left() > 1 ? std::memchr(d + 1, Q_ETX, p->left() - 1) : nullptr;
    if (etx == nullptr) {
        return Q_PARSER_FRAME_INCOMPLETE;
    }
    size_t etx_at = static_cast<size_t>(static_cast<const uint8_t *>(etx) - d);
    if (etx_at + 1 >= p->left()) {
        return Q_PARSER_FRAME_INCOMPLETE; // the LRC byte has not arrived
    }
    uint8_t lrc = 0;
    for (size_t i = 1; i < etx_at; ++i) {
        lrc ^= d[i];
    }
    if (flags & Q_PARSER_LRC_STX) {
        lrc ^= Q_STX;
    }
    if (flags & Q_PARSER_LRC_ETX) {
        lrc ^= Q_ETX;
    }
    // The 2 covers the bytes at index 0 and after ETX. For a three-byte payload ETX is at index 4,
    // the check byte at 5, and the frame is 6 bytes long.
    size_t frame_len = etx_at + 2;
    if (lrc != d[etx_at + 1]) {
        // The bad frame is consumed whole, so the next call starts on the bytes after it instead
        // of failing on the same frame again.
        p->advance(frame_len);
        return Q_PARSER_FRAME_BAD_LRC;
    }
    if (msg != nullptr) {
        *msg = make_parser(d + 1, etx_at - 1);
        if (*msg == nullptr) {
            return Q_PARSER_FRAME_INCOMPLETE; // out of memory: leave it for a retry
        }
    }
    // Only now may d become invalid: the check byte has been compared and the payload copied into
    // its own parser.
    p->advance(frame_len);
    return Q_PARSER_FRAME_OK;
}

// Writes the layout that Q_parser_read_frame_lrc expects, and both sides must use the same LRC
// flags. The payload goes in unescaped, so it must not contain ETX, where the reader would end the
// frame.
Q_API bool Q_buf_add_frame_lrc(Q_buf_t *b, const void *data, size_t len, unsigned flags) {
    if (b == nullptr || (data == nullptr && len != 0)) {
        return false;
    }
    const auto *d = static_cast<const uint8_t *>(data);
    uint8_t lrc = 0;
    for (size_t i = 0; i < len; ++i) {
        lrc ^= d[i];
    }
    if (flags & Q_PARSER_LRC_STX) {
        lrc ^= Q_STX;
    }
    if (flags & Q_PARSER_LRC_ETX) {
        lrc ^= Q_ETX;
    }
    size_t before = Q_buf_len(b);
    if (Q_buf_add_byte(b, Q_STX) && Q_buf_add(b, data, len) && Q_buf_add_byte(b, Q_ETX) &&
        Q_buf_add_byte(b, lrc)) {
        return true;
    }
    // Some of the frame may already have been added, so the buffer is cut back to its earlier
    // length and never ends in a partial frame.
    Q_buf_truncate(b, before);
    return false;
}

Q_API const char *Q_parser_frame_result_str(int code) {
    switch (code) {
    case Q_PARSER_FRAME_OK:
        return "ok";
    case Q_PARSER_FRAME_INCOMPLETE:
        return "incomplete";
    case Q_PARSER_FRAME_GARBAGE:
        return "missing STX";
    case Q_PARSER_FRAME_BAD_LRC:
        return "bad LRC";
    default:
        return "unknown";
    }
}

} // extern "C"
