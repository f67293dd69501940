// ZIP archives of stored (uncompressed) entries, built in memory for
// terminals that take their files as one archive.  The classic format holds
// 16-bit entry counts and 32-bit sizes and offsets; an archive that would
// pass either is refused instead of being written with wrapped fields.
#include "image_util.h"

#include <kestrix/kestrix.h>

#include <corlane/clock.h>
#include <corlane/codec.h>
#include <corlane/time.h>

#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

using namespace kestrix;

struct QD_zip {
    // Entries in the order their names were first added.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    std::unordered_map<std::string, size_t> index; // name -> position in files
};

QD_zip_t *QD_zip_create(void) {
    return new (std::nothrow) QD_zip;
}

bool QD_zip_add(QD_zip_t *zip, const char *name, const void *data, size_t len) {
    if (zip == nullptr || name == nullptr || name[0] == '\0' || data == nullptr || len == 0) {
        return false;
    }
    size_t nl = std::strlen(name);
    if (nl > 0xffff || len > 0xffffffffu) {
        return false;
    }
    try {
        const auto *p = static_cast<const uint8_t *>(data);
        auto it = zip->index.find(name);
        if (it != zip->index.end()) {
            zip->files[it->second].second.assign(p, p + len);
            return true;
        }
        // The end record counts entries in 16 bits.
        if (zip->files.size() >= 0xffff) {
            return false;
        }
        zip->files.emplace_back(name, std::vector<uint8_t>(p, p + len));
        zip->index.emplace(name, zip->files.size() - 1);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void QD_zip_cancel(QD_zip_t *zip) {
    delete zip;
}

uint8_t *QD_zip_finish(QD_zip_t *zip, size_t *len) {
    std::unique_ptr<QD_zip> own(zip);
    if (zip == nullptr || len == nullptr || zip->files.size() > 0xffff) {
        return nullptr;
    }
    Q_tm_t tm;
    uint16_t dos_time = 0;
    uint16_t dos_date = (1 << 5) | 1; // 1980-01-01
    if (Q_time_toutc(Q_time(), &tm) && tm.year >= 1980 && tm.year <= 2107) {
        dos_time = static_cast<uint16_t>(tm.hour << 11 | tm.min << 5 | (tm.sec > 59 ? 59 : tm.sec) / 2);
        dos_date = static_cast<uint16_t>((tm.year - 1980) << 9 | tm.month << 5 | tm.day);
    }
    try {
        std::vector<uint8_t> out;
        std::vector<uint8_t> dir;
        for (const auto &f : zip->files) {
            uint64_t offset = out.size();
            if (offset > 0xffffffffu) {
                return nullptr;
            }
            uint32_t crc = Q_mem_calc_crc32(f.second.data(), f.second.size());
            auto common = [&](std::vector<uint8_t> &v) {
                put16le(v, 10); // version needed
                put16le(v, 0);  // flags
                put16le(v, 0);  // stored
                put16le(v, dos_time);
                put16le(v, dos_date);
                put32le(v, crc);
                put32le(v, static_cast<uint32_t>(f.second.size()));
                put32le(v, static_cast<uint32_t>(f.second.size()));
                put16le(v, static_cast<uint16_t>(f.first.size()));
                put16le(v, 0); // extra length
            };
            put32le(out, 0x04034b50);
            common(out);
            out.insert(out.end(), f.first.begin(), f.first.end());
            out.insert(out.end(), f.second.begin(), f.second.end());

            put32le(dir, 0x02014b50);
            put16le(dir, 0); // version made by
            common(dir);
            put16le(dir, 0); // comment length
            put16le(dir, 0); // disk number start
            put16le(dir, 0); // internal attributes
            put32le(dir, 0); // external attributes
            put32le(dir, static_cast<uint32_t>(offset));
            dir.insert(dir.end(), f.first.begin(), f.first.end());
        }
        uint64_t dir_off = out.size();
        if (dir_off > 0xffffffffu || dir.size() > 0xffffffffu) {
            return nullptr;
        }
        out.insert(out.end(), dir.begin(), dir.end());
        put32le(out, 0x06054b50);
        put16le(out, 0);
        put16le(out, 0);
        put16le(out, static_cast<uint16_t>(zip->files.size()));
        put16le(out, static_cast<uint16_t>(zip->files.size()));
        put32le(out, static_cast<uint32_t>(dir.size()));
        put32le(out, static_cast<uint32_t>(dir_off));
        put16le(out, 0);
        return hand_out(out, len);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
