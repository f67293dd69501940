// Reading ustar packages held in memory.  Headers are checked before they
// are believed: the checksum must match and the magic must say ustar, so a
// corrupted or foreign block is refused (Q_TAR_BAD) rather than read as a
// member with a garbage size.  A member must stay inside the package's
// folder: an absolute name or one with a ".." step is refused too, since a
// driver writes members where their names say.
#include "image_util.h"

#include <kestrix/kestrix.h>

#include <cctype>
#include <new>
#include <string>

using namespace kestrix;

namespace {

struct Record {
    std::string name;
    int type = 0;
    Q_tar_perms_t perms{};
    std::vector<uint8_t> data;
};

constexpr size_t kBlock = 512;

std::string field(const uint8_t *h, size_t off, size_t len) {
    const char *p = reinterpret_cast<const char *>(h + off);
    return std::string(p, strnlen(p, len));
}

std::string trim(std::string s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) {
        return "";
    }
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// An octal number field: optional leading blanks, digits, then NUL or blanks.
bool octal(const uint8_t *h, size_t off, size_t len, uint64_t *out, bool *too_big) {
    size_t i = 0;
    while (i < len && h[off + i] == ' ') {
        ++i;
    }
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < len && h[off + i] >= '0' && h[off + i] <= '7'; ++i, ++digits) {
        if (v > (UINT64_MAX >> 3)) {
            *too_big = true;
            return false;
        }
        v = v * 8 + static_cast<unsigned>(h[off + i] - '0');
    }
    for (; i < len; ++i) {
        if (h[off + i] != ' ' && h[off + i] != '\0') {
            return false;
        }
    }
    *out = v;
    return digits > 0;
}

// A name that leads out of the folder the package is unpacked in: absolute
// ("/x", "\\x", "C:x") or with a ".." step anywhere ("../x", "a/../../x").
// Both slash kinds separate steps, as a terminal's file system may read them.
bool escapes(const std::string &name) {
    if (name[0] == '/' || name[0] == '\\' ||
        (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':')) {
        return true;
    }
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) {
            end = name.size();
        }
        if (end - start == 2 && name.compare(start, 2, "..") == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool checksum_ok(const uint8_t *h) {
    uint64_t stored = 0;
    bool big = false;
    if (!octal(h, 148, 8, &stored, &big)) {
        return false;
    }
    uint64_t sum_u = 0;
    int64_t sum_s = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        uint8_t c = i >= 148 && i < 156 ? ' ' : h[i];
        sum_u += c;
        sum_s += static_cast<int8_t>(c);
    }
    // Some old writers summed signed chars.
    return stored == sum_u || static_cast<int64_t>(stored) == sum_s;
}

} // namespace

struct Q_tar {
    std::vector<Record> records;
};

Q_tar_t *Q_tar_create(void) {
    return new (std::nothrow) Q_tar;
}
void Q_tar_destroy(Q_tar_t *tar) {
    delete tar;
}

int Q_tar_load_record(Q_tar_t *tar, const void *data, size_t *len) {
    if (tar == nullptr || len == nullptr || (data == nullptr && *len != 0)) {
        return Q_TAR_BAD;
    }
    size_t avail = *len;
    *len = 0;
    if (avail < kBlock) {
        return Q_TAR_NEED_MORE;
    }
    const auto *h = static_cast<const uint8_t *>(data);
    bool zero = true;
    for (size_t i = 0; i < kBlock && zero; ++i) {
        zero = h[i] == 0;
    }
    if (zero) {
        return Q_TAR_END;
    }
    if (!checksum_ok(h)) {
        return Q_TAR_BAD;
    }
    // POSIX ustar ("ustar\0" "00") and the GNU form ("ustar  \0"); only the
    // former has a name prefix at 345.
    bool posix = std::memcmp(h + 257, "ustar\0", 6) == 0;
    bool gnu = std::memcmp(h + 257, "ustar  \0", 8) == 0;
    if (!posix && !gnu) {
        return Q_TAR_BAD;
    }
    uint64_t size = 0;
    bool too_big = false;
    if (h[124] & 0x80) {
        return Q_TAR_TOO_LARGE; // base-256 size: only used past 8 GiB
    }
    if (!octal(h, 124, 12, &size, &too_big)) {
        return too_big ? Q_TAR_TOO_LARGE : Q_TAR_BAD;
    }
    if (size > 0xffffffffu) {
        return Q_TAR_TOO_LARGE;
    }
    uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
    if (avail - kBlock < padded) {
        return Q_TAR_NEED_MORE;
    }
    Record r;
    std::string prefix = posix ? field(h, 345, 155) : "";
    std::string name = field(h, 0, 100);
    r.name = prefix.empty() ? name : prefix + "/" + name;
    if (r.name.empty() || escapes(r.name)) {
        return Q_TAR_BAD;
    }
    r.type = h[156];
    std::string mode = trim(field(h, 100, 8));
    if (mode.size() >= 3) {
        unsigned *who[3] = {&r.perms.user, &r.perms.group, &r.perms.other};
        for (size_t i = 0; i < 3; ++i) {
            char c = mode[mode.size() - 3 + i];
            *who[i] = c >= '0' && c <= '7' ? static_cast<unsigned>(c - '0') : 0;
        }
    }
    std::string uname = trim(field(h, 265, 32));
    std::string gname = trim(field(h, 297, 32));
    if (!uname.empty()) {
        std::snprintf(r.perms.uname, sizeof r.perms.uname, "%s", uname.c_str());
    }
    if (!gname.empty()) {
        std::snprintf(r.perms.gname, sizeof r.perms.gname, "%s", gname.c_str());
    }
    try {
        r.data.assign(h + kBlock, h + kBlock + size);
        tar->records.push_back(std::move(r));
    } catch (const std::bad_alloc &) {
        return Q_TAR_TOO_LARGE;
    }
    *len = static_cast<size_t>(kBlock + padded);
    return Q_TAR_RECORD;
}

int Q_tar_load_all_records(Q_tar_t *tar, const void *data, size_t len) {
    if (tar == nullptr || (data == nullptr && len != 0)) {
        return Q_TAR_BAD;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    for (;;) {
        size_t used = len;
        int rc = Q_tar_load_record(tar, p, &used);
        if (rc != Q_TAR_RECORD) {
            return rc;
        }
        p += used;
        len -= used;
    }
}

size_t Q_tar_num_records(const Q_tar_t *tar) {
    return tar == nullptr ? 0 : tar->records.size();
}

int Q_tar_get_record_type(const Q_tar_t *tar, size_t index) {
    if (tar == nullptr || index >= tar->records.size()) {
        return -1;
    }
    return tar->records[index].type;
}

const char *Q_tar_get_record_name(const Q_tar_t *tar, size_t index) {
    if (tar == nullptr || index >= tar->records.size()) {
        return nullptr;
    }
    return tar->records[index].name.c_str();
}

const uint8_t *Q_tar_get_record_data(const Q_tar_t *tar, size_t index, size_t *len) {
    if (tar == nullptr || index >= tar->records.size()) {
        return nullptr;
    }
    const auto &d = tar->records[index].data;
    if (len != nullptr) {
        *len = d.size();
    }
    // An empty member still answers a valid pointer with length 0.
    static const uint8_t empty = 0;
    return d.empty() ? &empty : d.data();
}

bool Q_tar_get_record_perms(const Q_tar_t *tar, size_t index, Q_tar_perms_t *out) {
    if (tar == nullptr || index >= tar->records.size() || out == nullptr) {
        return false;
    }
    *out = tar->records[index].perms;
    return true;
}
