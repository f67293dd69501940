// TIFF files: an ordered list of images, each a directory of typed tags and
// its image data.  Reading follows the directory chain with every offset and
// count checked against the input; writing puts each image's data in one
// strip right after its directory.
#include "image_util.h"
#include "tiff_internal.h"

#include <kestrix/kestrix.h>

#include <corlane/parser.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <set>

using namespace kestrix;

namespace {

// Bytes in one value, indexed by the TIFF type code. Code 0 is not a type, and its length of 0 is
// what the code below tests for to spot an unknown type. Codes 5 and 10 are rationals, stored as a
// pair of 32-bit numbers, hence 8.
constexpr size_t kTypeLen[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
// Directories followed in one file at most: a chain longer than this is a
// loop or an attack, not a signature.
constexpr size_t kMaxDirectories = 4096;

// Looks at the lowest-addressed byte of a 16-bit 1: it holds 1 on a little-endian host and 0 on a
// big-endian one. Tags hold their values in this order, so both reading and writing depend on the
// answer.
bool host_big_endian() {
    const uint16_t one = 1;
    uint8_t b;
    std::memcpy(&b, &one, 1);
    return b == 0;
}

// BYTE, SHORT, LONG and UNDEFINED; the last is handled as plain unsigned bytes.
bool is_uint_type(unsigned t) {
    return t == 1 || t == 3 || t == 4 || t == 7;
}
// SBYTE, SSHORT and SLONG, the signed twins of types 1, 3 and 4.
bool is_int_type(unsigned t) {
    return t == 6 || t == 8 || t == 9;
}

// The shared bounds check of the image functions: a null file or an index past the end gives null.
// The const_cast lets const getters and mutators use one lookup, so a caller holding a const file
// must not write through the result. The pointer goes stale when images are added or removed.
TiffImage *image_at(const Q_tiff_t *t, size_t i) {
    if (t == nullptr || i >= t->images.size()) {
        return nullptr;
    }
    return const_cast<TiffImage *>(&t->images[i]);
}

} // namespace

// ---- tags ----

size_t Q_tiff_type_len(unsigned type) {
    // Answers 0 for a code outside the table as well as for code 0, so one comparison with 0
    // covers both.
    return type < 13 ? kTypeLen[type] : 0;
}

const char *Q_tiff_compress_to_string(unsigned c) {
    switch (c) {
    case 4:
        return "Fax4";
    case 8:
        return "DEFLATE";
    default:
        return "unknown";
    }
}

// Refuses a type without a known length. Other functions here divide by that length, so a tag must
// not exist with a type for which it is 0.
Q_tiff_tag_t *Q_tiff_tag_create(unsigned type) {
    if (Q_tiff_type_len(type) == 0) {
        return nullptr;
    }
    auto *t = new (std::nothrow) Q_tiff_tag;
    if (t != nullptr) {
        t->type = type;
    }
    return t;
}

void Q_tiff_tag_destroy(Q_tiff_tag_t *tag) {
    delete tag;
}

// Counts whole values: 12 raw bytes are three values of type 4 but six of type 3. Text counts in
// bytes, ending NULs included.
size_t Q_tiff_tag_num_vals(const Q_tiff_tag_t *tag) {
    return tag == nullptr ? 0 : tag->raw.size() / Q_tiff_type_len(tag->type);
}

unsigned Q_tiff_tag_type(const Q_tiff_tag_t *tag) {
    return tag == nullptr ? 0 : tag->type;
}

// The pointer is borrowed from the tag and goes stale when its value is changed or the tag is
// destroyed. Multi-byte values are in host order here, whatever the order of the file they came
// from.
const uint8_t *Q_tiff_tag_get_raw(const Q_tiff_tag_t *tag, size_t *len) {
    if (tag == nullptr) {
        return nullptr;
    }
    if (len != nullptr) {
        *len = tag->raw.size();
    }
    return tag->raw.data();
}

// Takes the bytes as they are, so multi-byte values must already be in host order. A length that
// is not a multiple of the value size is refused and the old value stays; null with length 0
// empties the tag.
bool Q_tiff_tag_set_raw(Q_tiff_tag_t *tag, const void *data, size_t len) {
    if (tag == nullptr || (data == nullptr && len != 0) || len % Q_tiff_type_len(tag->type) != 0) {
        return false;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    tag->raw.assign(p, p + len);
    return true;
}

// Appends count values from the front of the parser, turning them into host order on the way. When
// it refuses, neither the tag nor the parser has changed.
bool Q_tiff_tag_append_parser(Q_tiff_tag_t *tag, Q_parser_t *p, size_t count, bool big_endian) {
    if (tag == nullptr || p == nullptr) {
        return false;
    }
    size_t tl = Q_tiff_type_len(tag->type);
    // Dividing the available length, rather than multiplying count, keeps a huge count from
    // wrapping around and passing the test.
    if (count > Q_parser_len(p) / tl) {
        return false;
    }
    size_t n = count * tl;
    const uint8_t *src = Q_parser_data(p);
    size_t at = tag->raw.size();
    tag->raw.insert(tag->raw.end(), src, src + n);
    // Multi-byte values (rationals as two 32-bit halves) into host order.
    size_t unit = tag->type == 5 || tag->type == 10 ? 4 : tl;
    // Single bytes have no order to fix. For the rest, a SHORT 42 from a big-endian file arrives
    // as 00 2A and becomes 2A 00 on a little-endian host. A rational is swapped in halves of 4, as
    // reversing all 8 bytes would exchange numerator and denominator.
    if (unit > 1 && big_endian != host_big_endian()) {
        // Starts at the old end of the value: what was there before is in host order already and
        // would be spoiled by a second swap.
        for (size_t i = at; i < tag->raw.size(); i += unit) {
            std::reverse(tag->raw.begin() + static_cast<long>(i),
                         tag->raw.begin() + static_cast<long>(i + unit));
        }
    }
    Q_parser_consume(p, n);
    return true;
}

// Copies the value up to its first NUL into the tag's own text buffer and returns that, so the
// result is terminated even if the raw bytes are not. The next call on the same tag rewrites the
// buffer, and with several strings in one value just the first is seen.
const char *Q_tiff_tag_get_str(const Q_tiff_tag_t *tag) {
    if (tag == nullptr || tag->type != 2) {
        return nullptr;
    }
    // Values read from a file need not end with a NUL.
    if (tag->raw.empty()) {
        tag->text.clear();
    } else {
        const char *p = reinterpret_cast<const char *>(tag->raw.data());
        tag->text.assign(p, strnlen(p, tag->raw.size()));
    }
    return tag->text.c_str();
}

// Stores the ending NUL too, since it counts as part of a TIFF ASCII value. Appending "ab" and
// then "c" gives the bytes a b NUL c NUL: two strings, five values.
bool Q_tiff_tag_append_str(Q_tiff_tag_t *tag, const char *text) {
    if (tag == nullptr || text == nullptr || tag->type != 2) {
        return false;
    }
    size_t n = std::strlen(text) + 1;
    tag->raw.insert(tag->raw.end(), text, text + n);
    return true;
}

// Checks everything before clearing, so a refused call leaves the old text in place.
bool Q_tiff_tag_set_str(Q_tiff_tag_t *tag, const char *text) {
    if (tag == nullptr || text == nullptr || tag->type != 2) {
        return false;
    }
    tag->raw.clear();
    return Q_tiff_tag_append_str(tag, text);
}

namespace {

// T must be exactly as wide as the tag's type, because the index is scaled by sizeof(T) while the
// bound comes from the type's length. The callers pick T by type or by length to keep the two in
// step. A null tag counts as having no values and fails the bound.
template <typename T> bool get_val(const Q_tiff_tag_t *tag, size_t i, T *out) {
    if (out == nullptr || i >= Q_tiff_tag_num_vals(tag)) {
        return false;
    }
    std::memcpy(out, tag->raw.data() + i * sizeof(T), sizeof(T));
    return true;
}
// Writes v in host order without looking at the tag's type; the callers check type and range
// first.
template <typename T> void append_val(Q_tiff_tag_t *tag, T v) {
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    tag->raw.insert(tag->raw.end(), b, b + sizeof(T));
}

} // namespace

// Reads with the width of the tag's type and widens to 64 bits. An index past the last value
// returns false and leaves the output untouched.
bool Q_tiff_tag_get_uint(const Q_tiff_tag_t *tag, size_t i, uint64_t *out) {
    if (tag == nullptr || !is_uint_type(tag->type)) {
        return false;
    }
    switch (Q_tiff_type_len(tag->type)) {
    case 1: {
        uint8_t v;
        if (!get_val(tag, i, &v)) {
            return false;
        }
        *out = v;
        return true;
    }
    case 2: {
        uint16_t v;
        if (!get_val(tag, i, &v)) {
            return false;
        }
        *out = v;
        return true;
    }
    default: {
        uint32_t v;
        if (!get_val(tag, i, &v)) {
            return false;
        }
        *out = v;
        return true;
    }
    }
}

// A value too big for the type is refused rather than cut off: 300 does not fit type 1, but goes
// into type 3 as the two bytes of 0x012C.
bool Q_tiff_tag_append_uint(Q_tiff_tag_t *tag, uint64_t value) {
    if (tag == nullptr || !is_uint_type(tag->type)) {
        return false;
    }
    switch (Q_tiff_type_len(tag->type)) {
    case 1:
        if (value > 0xff) {
            return false;
        }
        append_val(tag, static_cast<uint8_t>(value));
        return true;
    case 2:
        if (value > 0xffff) {
            return false;
        }
        append_val(tag, static_cast<uint16_t>(value));
        return true;
    default:
        if (value > 0xffffffffull) {
            return false;
        }
        append_val(tag, static_cast<uint32_t>(value));
        return true;
    }
}

// Reads through a signed type of the stored width so that the sign survives widening: the byte
// 0xFF in a type 6 tag comes out as -1, not 255.
bool Q_tiff_tag_get_int(const Q_tiff_tag_t *tag, size_t i, int64_t *out) {
    if (tag == nullptr || !is_int_type(tag->type) || out == nullptr) {
        return false;
    }
    switch (Q_tiff_type_len(tag->type)) {
    case 1: {
        int8_t v;
        if (!get_val(tag, i, &v)) {
            return false;
        }
        *out = v;
        return true;
    }
    case 2: {
        int16_t v;
        if (!get_val(tag, i, &v)) {
            return false;
        }
        *out = v;
        return true;
    }
    default: {
        int32_t v;
        if (!get_val(tag, i, &v)) {
            return false;
        }
        *out = v;
        return true;
    }
    }
}

// Both ends of the range are checked per width, so type 6 takes -128 to 127 and refuses 128
// instead of wrapping it to -128.
bool Q_tiff_tag_append_int(Q_tiff_tag_t *tag, int64_t value) {
    if (tag == nullptr || !is_int_type(tag->type)) {
        return false;
    }
    switch (Q_tiff_type_len(tag->type)) {
    case 1:
        if (value < INT8_MIN || value > INT8_MAX) {
            return false;
        }
        append_val(tag, static_cast<int8_t>(value));
        return true;
    case 2:
        if (value < INT16_MIN || value > INT16_MAX) {
            return false;
        }
        append_val(tag, static_cast<int16_t>(value));
        return true;
    default:
        if (value < INT32_MIN || value > INT32_MAX) {
            return false;
        }
        append_val(tag, static_cast<int32_t>(value));
        return true;
    }
}

// Needs type 11 exactly; integers are not converted. Index and output pointer are checked in
// get_val.
bool Q_tiff_tag_get_float(const Q_tiff_tag_t *tag, size_t i, float *out) {
    return tag != nullptr && tag->type == 11 && get_val(tag, i, out);
}
bool Q_tiff_tag_append_float(Q_tiff_tag_t *tag, float value) {
    if (tag == nullptr || tag->type != 11) {
        return false;
    }
    append_val(tag, value);
    return true;
}
// Type 12 is the 8-byte IEEE double, so double matches the stored width.
bool Q_tiff_tag_get_double(const Q_tiff_tag_t *tag, size_t i, double *out) {
    return tag != nullptr && tag->type == 12 && get_val(tag, i, out);
}
bool Q_tiff_tag_append_double(Q_tiff_tag_t *tag, double value) {
    if (tag == nullptr || tag->type != 12) {
        return false;
    }
    append_val(tag, value);
    return true;
}

// The index counts pairs, not 32-bit halves: pair 1 has its numerator at byte 8 and its
// denominator at byte 12.
bool Q_tiff_tag_get_rational(const Q_tiff_tag_t *tag, size_t i, uint32_t *num, uint32_t *den) {
    if (tag == nullptr || tag->type != 5 || num == nullptr || den == nullptr ||
        i >= Q_tiff_tag_num_vals(tag)) {
        return false;
    }
    std::memcpy(num, tag->raw.data() + i * 8, 4);
    std::memcpy(den, tag->raw.data() + i * 8 + 4, 4);
    return true;
}
// The numerator goes first, as the reader above expects. The fraction is neither reduced nor
// checked, so a denominator of 0 is stored as given.
bool Q_tiff_tag_append_rational(Q_tiff_tag_t *tag, uint32_t num, uint32_t den) {
    if (tag == nullptr || tag->type != 5) {
        return false;
    }
    append_val(tag, num);
    append_val(tag, den);
    return true;
}
// Type 10 has the layout of type 5 with signed halves. The two are kept apart by the type check,
// so a signed pair cannot be read through the unsigned getter.
bool Q_tiff_tag_get_srational(const Q_tiff_tag_t *tag, size_t i, int32_t *num, int32_t *den) {
    if (tag == nullptr || tag->type != 10 || num == nullptr || den == nullptr ||
        i >= Q_tiff_tag_num_vals(tag)) {
        return false;
    }
    std::memcpy(num, tag->raw.data() + i * 8, 4);
    std::memcpy(den, tag->raw.data() + i * 8 + 4, 4);
    return true;
}
bool Q_tiff_tag_append_srational(Q_tiff_tag_t *tag, int32_t num, int32_t den) {
    if (tag == nullptr || tag->type != 10) {
        return false;
    }
    append_val(tag, num);
    append_val(tag, den);
    return true;
}

// ---- images ----

Q_tiff_t *Q_tiff_create(void) {
    return new (std::nothrow) Q_tiff;
}
void Q_tiff_destroy(Q_tiff_t *tiff) {
    delete tiff;
}

// A quick look at the 8-byte header: the byte order mark, then 42 read in that order. It does not
// follow the directory offset, so a true answer does not mean that the file will parse.
bool Q_tiff_check(const void *data, size_t len) {
    if (data == nullptr || len < 8) {
        return false;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    if (p[0] == 'I' && p[1] == 'I') {
        return get16(p + 2, false) == 42;
    }
    if (p[0] == 'M' && p[1] == 'M') {
        return get16(p + 2, true) == 42;
    }
    return false;
}

// Returns the new image's index, or -1. Null data makes an image with tags alone, while non-null
// data of length 0 still counts as data, held as one empty strip.
long Q_tiff_add_image(Q_tiff_t *tiff, const void *data, size_t len) {
    if (tiff == nullptr || (data == nullptr && len != 0)) {
        return -1;
    }
    TiffImage img;
    if (data != nullptr) {
        const auto *p = static_cast<const uint8_t *>(data);
        img.data.assign(p, p + len);
        img.has_data = true;
        img.strips.push_back(len);
    }
    tiff->images.push_back(std::move(img));
    return static_cast<long>(tiff->images.size() - 1);
}

// Replaces the data and leaves the tags alone. The strip list must be rebuilt along with it: the
// writer derives strip offsets and sizes from that list, and old lengths would not add up to the
// new data. Null data turns the image into one with tags alone.
bool Q_tiff_update_image(Q_tiff_t *tiff, size_t index, const void *data, size_t len) {
    TiffImage *img = image_at(tiff, index);
    if (img == nullptr || (data == nullptr && len != 0)) {
        return false;
    }
    img->data.clear();
    img->strips.clear();
    img->has_data = data != nullptr;
    if (data != nullptr) {
        const auto *p = static_cast<const uint8_t *>(data);
        img->data.assign(p, p + len);
        img->strips.push_back(len);
    }
    return true;
}

size_t Q_tiff_num_images(const Q_tiff_t *tiff) {
    return tiff == nullptr ? 0 : tiff->images.size();
}

// Null means no such image or an image without data, and len is then left as it was. The pointer
// is borrowed from the image and lasts until its data is replaced or the image is removed.
const uint8_t *Q_tiff_get_image(const Q_tiff_t *tiff, size_t index, size_t *len) {
    TiffImage *img = image_at(tiff, index);
    if (img == nullptr || !img->has_data) {
        return nullptr;
    }
    if (len != nullptr) {
        *len = img->data.size();
    }
    return img->data.data();
}

// Whole images change places, tags and strips included, which also changes their order in a
// written file.
bool Q_tiff_swap_images(Q_tiff_t *tiff, size_t a, size_t b) {
    if (image_at(tiff, a) == nullptr || image_at(tiff, b) == nullptr) {
        return false;
    }
    std::swap(tiff->images[a], tiff->images[b]);
    return true;
}

// Later images move down by one, so indexes a caller has kept for them must be lowered too.
bool Q_tiff_remove_image(Q_tiff_t *tiff, size_t index) {
    if (image_at(tiff, index) == nullptr) {
        return false;
    }
    tiff->images.erase(tiff->images.begin() + static_cast<long>(index));
    return true;
}

// Takes the tag over whatever the outcome: on failure it is destroyed here. The caller must not
// use or destroy it after a call that returned false.
bool Q_tiff_add_tag(Q_tiff_t *tiff, size_t index, uint16_t number, Q_tiff_tag_t *tag) {
    TagPtr owned(tag);
    TiffImage *img = image_at(tiff, index);
    if (img == nullptr || tag == nullptr || Q_tiff_type_len(tag->type) == 0) {
        return false;
    }
    // A tag already stored under this number is replaced, which ends the life of any pointer to it
    // got from Q_tiff_find_tag.
    img->dir[number] = std::move(owned);
    return true;
}

namespace {

// Shared path of the typed helpers below: make a tag, let append put the value in, then attach it.
// The value goes in before the image is touched, so a refused value leaves an existing tag with
// that number in place. After Q_tiff_add_tag there is nothing to free, as that call owns the tag.
template <typename F>
bool add_typed(Q_tiff_t *tiff, size_t index, uint16_t number, unsigned type, F &&append) {
    if (image_at(tiff, index) == nullptr || Q_tiff_type_len(type) == 0) {
        return false;
    }
    Q_tiff_tag_t *t = Q_tiff_tag_create(type);
    if (t == nullptr || !append(t)) {
        Q_tiff_tag_destroy(t);
        return false;
    }
    return Q_tiff_add_tag(tiff, index, number, t);
}

} // namespace

// The append function decides whether type and value go together: 70000 with type 3 returns false
// and the image keeps what it had.
bool Q_tiff_add_tag_uint(Q_tiff_t *tiff, size_t index, uint16_t number, unsigned type, uint64_t value) {
    return add_typed(tiff, index, number, type,
                     [&](Q_tiff_tag_t *t) { return Q_tiff_tag_append_uint(t, value); });
}
bool Q_tiff_add_tag_int(Q_tiff_t *tiff, size_t index, uint16_t number, unsigned type, int64_t value) {
    return add_typed(tiff, index, number, type,
                     [&](Q_tiff_tag_t *t) { return Q_tiff_tag_append_int(t, value); });
}
// Type 2 is the one type that the string append accepts, so another code fails there.
bool Q_tiff_add_tag_str(Q_tiff_t *tiff, size_t index, uint16_t number, unsigned type, const char *value) {
    return add_typed(tiff, index, number, type,
                     [&](Q_tiff_tag_t *t) { return Q_tiff_tag_append_str(t, value); });
}
bool Q_tiff_add_tag_rational(Q_tiff_t *tiff, size_t index, uint16_t number, unsigned type, uint32_t num,
                             uint32_t den) {
    return add_typed(tiff, index, number, type,
                     [&](Q_tiff_tag_t *t) { return Q_tiff_tag_append_rational(t, num, den); });
}
bool Q_tiff_add_tag_srational(Q_tiff_t *tiff, size_t index, uint16_t number, unsigned type, int32_t num,
                              int32_t den) {
    return add_typed(tiff, index, number, type,
                     [&](Q_tiff_tag_t *t) { return Q_tiff_tag_append_srational(t, num, den); });
}

// Returns the stored tag itself, not a copy: changing it changes the image. The image still owns
// it, so it must not be destroyed by the caller.
Q_tiff_tag_t *Q_tiff_find_tag(const Q_tiff_t *tiff, size_t index, uint16_t number) {
    TiffImage *img = image_at(tiff, index);
    if (img == nullptr) {
        return nullptr;
    }
    auto it = img->dir.find(number);
    return it == img->dir.end() ? nullptr : it->second.get();
}

// False also when the image has no tag with that number.
bool Q_tiff_remove_tag(Q_tiff_t *tiff, size_t index, uint16_t number) {
    TiffImage *img = image_at(tiff, index);
    return img != nullptr && img->dir.erase(number) > 0;
}

// ---- writing ----

bool Q_tiff_write_buf(const Q_tiff_t *tiff, Q_buf_t *out, char *err, size_t errlen) {
    // The file is built in a local buffer and passed to out in one piece at the end, so an image
    // refused halfway leaves nothing in out.
    if (tiff == nullptr || out == nullptr) {
        set_err(err, errlen, "invalid function parameters passed to Q_tiff_write()");
        return false;
    }
    if (tiff->images.empty()) {
        set_err(err, errlen, "can't output TIFF file, no images were added");
        return false;
    }
    // Tag values are kept in host order, so the file is written in host order too and says so in
    // its first two bytes. That way nothing has to be swapped here.
    const bool big = host_big_endian();
    std::vector<uint8_t> f;
    auto put16 = [&](uint16_t v) {
        uint8_t b[2];
        std::memcpy(b, &v, 2);
        f.insert(f.end(), b, b + 2);
    };
    auto put32 = [&](uint32_t v) {
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        f.insert(f.end(), b, b + 4);
    };
    f.push_back(big ? 'M' : 'I');
    f.push_back(big ? 'M' : 'I');
    put16(42);
    // The header is 8 bytes long and the first directory follows it directly.
    put32(8);
    for (size_t n = 0; n < tiff->images.size(); ++n) {
        const TiffImage &src = tiff->images[n];
        if (!src.has_data && src.dir.empty()) {
            set_err(err, errlen, "can't output image %d: no image data or metadata provided",
                    static_cast<int>(n));
            return false;
        }
        // The strip layout is ours to choose: one strip of the whole data.
        // Data read as several strips keeps them, since each strip of a
        // compressed image is coded on its own and joining them would make
        // an image nobody can decode.
        const bool keep_strips = src.has_data && src.strips.size() > 1;
        // Holds borrowed pointers, to the image's tags and to the two local ones below. Being a
        // map, it yields the tags in ascending number, the order TIFF asks of a directory.
        std::map<uint16_t, const Q_tiff_tag *> dir;
        for (const auto &kv : src.dir) {
            // RowsPerStrip says how the rows are spread over the strips, so it must stay when the
            // strips do. With a single strip it is dropped, and its TIFF default then means one
            // strip for the whole image.
            if (kv.first == 278 && keep_strips) {
                dir[kv.first] = kv.second.get();
                continue;
            }
            switch (kv.first) {
            // Strip and tile positions and sizes describe the file the tags came from. They would
            // be wrong here; the strip pair is made anew below.
            case 273:
            case 279:
            case 278:
            case 322:
            case 323:
            case 324:
            case 325:
                continue;
            default:
                dir[kv.first] = kv.second.get();
            }
        }
        // These live on the stack and are pointed to by dir, so they must stay in scope until the
        // image is written out.
        Q_tiff_tag offsets_tag;
        Q_tiff_tag counts_tag;
        if (src.has_data) {
            // Strip sizes are written as 32-bit values. With the total under that limit no strip
            // can exceed it, so the appends below cannot refuse one.
            if (src.data.size() > 0xffffffffu) {
                set_err(err, errlen, "can't output image %d: image data too large", static_cast<int>(n));
                return false;
            }
            counts_tag.type = 4;
            offsets_tag.type = 4;
            if (keep_strips) {
                for (size_t len : src.strips) {
                    Q_tiff_tag_append_uint(&counts_tag, len);
                }
            } else {
                Q_tiff_tag_append_uint(&counts_tag, src.data.size());
            }
            // The offsets depend on the size of the directory, which depends on the number of
            // tags. The tag therefore gets its final size now and its values once the layout is
            // known.
            offsets_tag.raw.resize(counts_tag.raw.size()); // filled in below
            dir[279] = &counts_tag;
            dir[273] = &offsets_tag;
        }
        // The number of entries is stored in 16 bits.
        if (dir.size() > 0xffff) {
            set_err(err, errlen, "can't output image %d: too many tags", static_cast<int>(n));
            return false;
        }
        for (const auto &kv : dir) {
            if (kv.second == nullptr) {
                set_err(err, errlen, "can't output image %d: NULL directory pointer", static_cast<int>(n));
                return false;
            }
            size_t tl = Q_tiff_type_len(kv.second->type);
            // The entry stores a count of values, so the raw bytes must divide evenly. This runs
            // before the image's directory is begun, as the layout below relies on these lengths.
            if (tl == 0 || kv.second->raw.size() % tl != 0) {
                set_err(err, errlen, "can't output image %d: tag 0x%04X had bad length", static_cast<int>(n),
                        kv.first);
                return false;
            }
        }
        uint64_t dir_start = f.size();
        // A directory is a 2-byte count, 12 bytes per entry and the 4-byte offset of the next one.
        // With 3 tags at offset 8 the data starts at 8 + 2 + 36 + 4 = 50.
        uint64_t data_start = dir_start + 2 + 12 * dir.size() + 4;
        uint64_t data_pos = data_start;
        if (src.has_data) {
            uint64_t off = data_start;
            // The strips lie back to back: with data starting at 50 and strips of 100 and 60
            // bytes, the offsets are 50 and 150.
            for (size_t s = 0; s < offsets_tag.raw.size() / 4; ++s) {
                if (off > 0xffffffffu) {
                    set_err(err, errlen, "can't output image %d: file would pass 4 GiB", static_cast<int>(n));
                    return false;
                }
                uint32_t o = static_cast<uint32_t>(off);
                std::memcpy(offsets_tag.raw.data() + 4 * s, &o, 4);
                off += keep_strips ? src.strips[s] : src.data.size();
            }
            // From here on data_pos is the next free place for tag values too long for their
            // entry: behind the image data, 210 in that example.
            data_pos += src.data.size();
        }
        // Tags in the order their offsets are given out. The values must be appended in the same
        // order at the end, or the offsets would point at the wrong ones.
        std::vector<const Q_tiff_tag *> spilled;
        put16(static_cast<uint16_t>(dir.size()));
        for (const auto &kv : dir) {
            const Q_tiff_tag *t = kv.second;
            size_t tl = Q_tiff_type_len(t->type);
            put16(kv.first);
            put16(static_cast<uint16_t>(t->type));
            if (t->raw.size() / tl > 0xffffffffu) {
                set_err(err, errlen, "can't output image %d: tag 0x%04X had bad length", static_cast<int>(n),
                        kv.first);
                return false;
            }
            put32(static_cast<uint32_t>(t->raw.size() / tl));
            // Up to 4 bytes sit in the entry itself, left-aligned and padded with zeros; longer
            // values leave an offset there. The reader makes the same split at 4.
            if (t->raw.size() <= 4) {
                uint8_t v[4] = {0, 0, 0, 0};
                if (!t->raw.empty()) {
                    std::memcpy(v, t->raw.data(), t->raw.size());
                }
                f.insert(f.end(), v, v + 4);
            } else {
                if (data_pos > 0xffffffffu) {
                    set_err(err, errlen, "can't output image %d: file would pass 4 GiB", static_cast<int>(n));
                    return false;
                }
                put32(static_cast<uint32_t>(data_pos));
                data_pos += t->raw.size();
                spilled.push_back(t);
            }
        }
        if (data_pos > 0xffffffffu) {
            set_err(err, errlen, "can't output image %d: file would pass 4 GiB", static_cast<int>(n));
            return false;
        }
        // By now data_pos is the end of this image, which is where the next directory will start.
        // The last image gets 0, which ends the chain.
        put32(n + 1 < tiff->images.size() ? static_cast<uint32_t>(data_pos) : 0);
        if (src.has_data) {
            f.insert(f.end(), src.data.begin(), src.data.end());
        }
        // These bytes land where data_pos said, since the image data was written just before them.
        for (const Q_tiff_tag *t : spilled) {
            f.insert(f.end(), t->raw.begin(), t->raw.end());
        }
    }
    if (!Q_buf_add(out, f.data(), f.size())) {
        set_err(err, errlen, "out of memory writing TIFF file");
        return false;
    }
    return true;
}

// Writes into a temporary buffer and passes its contents on through hand_out. The buffer is
// destroyed on success and failure alike, and a failed write returns null.
uint8_t *Q_tiff_write(const Q_tiff_t *tiff, size_t *outlen, char *err, size_t errlen) {
    if (outlen == nullptr) {
        set_err(err, errlen, "invalid function parameters passed to Q_tiff_write()");
        return nullptr;
    }
    Q_buf_t *b = Q_buf_create(0);
    if (b == nullptr) {
        return nullptr;
    }
    uint8_t *r = nullptr;
    if (Q_tiff_write_buf(tiff, b, err, errlen)) {
        r = hand_out(Q_buf_data(b), Q_buf_len(b), outlen);
    }
    Q_buf_destroy(b);
    return r;
}

// ---- reading ----

namespace {

// Walks the directory chain and collects images in a local list. They join the caller's file at
// the very end, so data refused by a check adds no images.
bool read_file(Q_tiff_t *tiff, const uint8_t *d, size_t n, char *err, size_t errlen) {
    if (n < 4 || !((d[0] == 'I' && d[1] == 'I') || (d[0] == 'M' && d[1] == 'M'))) {
        set_err(err, errlen, "invalid TIFF header");
        return false;
    }
    // The mark sets the byte order of all the numbers that follow, tag values included.
    const bool big = d[0] == 'M';
    if (get16(d + 2, big) != 42) {
        set_err(err, errlen, "invalid TIFF header");
        return false;
    }
    if (n < 8) {
        set_err(err, errlen, "error reading next directory offset");
        return false;
    }
    // An offset of 0 ends the chain. If the header itself holds 0, the loop does not run and the
    // file reads as having no images.
    uint64_t off = get32(d + 4, big);
    std::vector<TiffImage> images;
    std::set<uint64_t> seen;
    // Strip bytes of every image so far: the images of one file share its
    // bytes, so together they never exceed its size either.
    uint64_t file_total = 0;
    while (off != 0) {
        // Comes first because the later tests subtract off from n, which would wrap around if off
        // were larger.
        if (off >= n) {
            set_err(err, errlen, "directory offset (%llu) past end of file",
                    static_cast<unsigned long long>(off));
            return false;
        }
        if (!seen.insert(off).second || seen.size() > kMaxDirectories) {
            set_err(err, errlen, "directory offset (%llu) loops back", static_cast<unsigned long long>(off));
            return false;
        }
        if (n - off < 2) {
            set_err(err, errlen, "error parsing tag count from image directory");
            return false;
        }
        size_t count = get16(d + off, big);
        uint64_t pos = off + 2;
        // Asks how many 12-byte entries still fit: with n = 100 and pos = 10 that is 90 / 12 = 7,
        // so a count of 8 is refused.
        if ((n - pos) / 12 < count) {
            set_err(err, errlen, "file ended prematurely while parsing image tags");
            return false;
        }
        TiffImage img;
        // An entry is the tag number (2 bytes), the type (2), the count of values (4) and then a
        // 4-byte field with the value or its offset.
        for (size_t i = 0; i < count; ++i, pos += 12) {
            const uint8_t *e = d + pos;
            uint16_t number = get16(e, big);
            unsigned type = get16(e + 2, big);
            uint64_t vcount = get32(e + 4, big);
            size_t tl = Q_tiff_type_len(type);
            if (tl == 0) {
                continue; // a type we do not know: its length is unknown too
            }
            uint64_t bytes = vcount * tl; // at most 2^32 * 8: no overflow
            // Values of up to 4 bytes are in the entry itself: two SHORTs fit, three take 6 bytes
            // and are found through an offset.
            uint64_t at = pos + 8;
            if (bytes > 4) {
                at = get32(e + 8, big);
                // Testing at first keeps n - at from wrapping around.
                if (at > n || bytes > n - at) {
                    set_err(err, errlen, "file ended prematurely while parsing image tags");
                    return false;
                }
            }
            TagPtr tag(Q_tiff_tag_create(type));
            // The parser covers exactly the bytes of this value. Appending from it also turns them
            // into host order, so code past this point need not know the file's order.
            Q_parser_t *p = Q_parser_create_data(d + at, static_cast<size_t>(bytes));
            bool ok = p != nullptr && tag &&
                      Q_tiff_tag_append_parser(tag.get(), p, static_cast<size_t>(vcount), big);
            // Destroyed before ok is looked at, so that the error return does not leak it.
            Q_parser_destroy(p);
            if (!ok) {
                set_err(err, errlen, "file ended prematurely while parsing image tags");
                return false;
            }
            // If a directory repeats a number, the last entry wins.
            img.dir[number] = std::move(tag);
        }
        // pos has moved past the last entry to the offset of the next directory.
        if (n - pos < 4) {
            set_err(err, errlen, "error parsing next offset from image directory");
            return false;
        }
        off = get32(d + pos, big);
        // Strips, joined in order.
        auto so = img.dir.find(273);
        auto sc = img.dir.find(279);
        // An image with neither strip tag is kept with its tags alone and has no data. One tag
        // without the other, or lists of different length, cannot be paired up and is an error.
        if (so != img.dir.end() || sc != img.dir.end()) {
            if (so == img.dir.end() || sc == img.dir.end() ||
                Q_tiff_tag_num_vals(so->second.get()) != Q_tiff_tag_num_vals(sc->second.get())) {
                set_err(
                    err, errlen,
                    "error parsing image: StripByteCounts is missing, or length doesn't match StripOffsets");
                return false;
            }
            // The results of Q_tiff_tag_get_uint are not looked at below. This check, together
            // with the equal counts above, is what ensures that those calls succeed.
            if (!is_uint_type(so->second->type) || !is_uint_type(sc->second->type)) {
                set_err(err, errlen,
                        "error parsing image: StripByteCounts/StripOffsets aren't unsigned integers");
                return false;
            }
            size_t ns = Q_tiff_tag_num_vals(so->second.get());
            uint64_t total = 0;
            // The first pass checks all strips and adds up their sizes; copying waits for the
            // second, so memory is reserved once and for a total already known to be within the
            // file's size.
            for (size_t s = 0; s < ns; ++s) {
                uint64_t so_v = 0;
                uint64_t sc_v = 0;
                Q_tiff_tag_get_uint(so->second.get(), s, &so_v);
                Q_tiff_tag_get_uint(sc->second.get(), s, &sc_v);
                if (so_v > n || sc_v > n - so_v) {
                    set_err(err, errlen,
                            "error parsing image: file ended prematurely while parsing image strip");
                    return false;
                }
                // A strip can fit on its own and still be too much: in a 1000-byte file, two
                // strips of 600 bytes at the same offset add up to 1200 and are refused.
                total += sc_v;
                // Strips pointing at the same bytes again (in this image or
                // in others) could multiply a small file into huge images;
                // honest files never exceed their own size.
                if (total > n || file_total + total > n) {
                    set_err(err, errlen, "error parsing image: strips are larger than the file");
                    return false;
                }
            }
            img.data.reserve(static_cast<size_t>(total));
            for (size_t s = 0; s < ns; ++s) {
                uint64_t so_v = 0;
                uint64_t sc_v = 0;
                Q_tiff_tag_get_uint(so->second.get(), s, &so_v);
                Q_tiff_tag_get_uint(sc->second.get(), s, &sc_v);
                // Follows the order of the offsets tag, which need not be the order in which the
                // strips lie in the file.
                img.data.insert(img.data.end(), d + so_v, d + so_v + sc_v);
                // Keeps the boundaries lost by joining, so that the writer can lay out several
                // strips again.
                img.strips.push_back(static_cast<size_t>(sc_v));
            }
            img.has_data = true;
            file_total += total;
        }
        images.push_back(std::move(img));
    }
    // Appends after images the file object already held; reading does not replace them.
    for (auto &img : images) {
        tiff->images.push_back(std::move(img));
    }
    return true;
}

} // namespace

// Checks the arguments and turns a failed allocation inside read_file into an ordinary error
// return. Images found are added to those already in tiff.
bool Q_tiff_read(Q_tiff_t *tiff, const void *data, size_t len, char *err, size_t errlen) {
    if (tiff == nullptr) {
        set_err(err, errlen, "invalid function parameters passed to Q_tiff_read()");
        return false;
    }
    if (data == nullptr || len == 0) {
        set_err(err, errlen, "no image data provided");
        return false;
    }
    try {
        return read_file(tiff, static_cast<const uint8_t *>(data), len, err, errlen);
    } catch (const std::bad_alloc &) {
        set_err(err, errlen, "out of memory reading TIFF file");
        return false;
    }
}

// Reads from what is left in the parser. On success all of it is consumed, bytes after the last
// image included; on failure the parser stays where it was.
bool Q_tiff_read_parser(Q_tiff_t *tiff, Q_parser_t *p, char *err, size_t errlen) {
    if (p == nullptr || Q_parser_is_empty(p)) {
        set_err(err, errlen, "no image data provided");
        return false;
    }
    if (!Q_tiff_read(tiff, Q_parser_data(p), Q_parser_len(p), err, errlen)) {
        return false;
    }
    Q_parser_consume(p, Q_parser_len(p));
    return true;
}
