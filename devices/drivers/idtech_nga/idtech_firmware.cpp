// Bootloader images (the PIN pad's and the Augusta's): the checks of the
// image file and the bootloader's status, and the blocks cut from the image
// in the order the bootloader takes them.
#include "idtech_nga/idtech_nga.h"

#include <corlane/text.h>

#include <cstdio>
#include <cstring>

namespace nga {

namespace {

// The headers end at byte 576 and the footer takes 256, so 832 bytes of an image are not data.
constexpr size_t PREFIX = 64, HEADER_BLOCK = 256, HEADERS_END = PREFIX + 2 * HEADER_BLOCK, FOOTER = 256;

bool starts_nocase(const std::string &text, const char *prefix) {
    size_t n = std::strlen(prefix);
    return text.size() >= n && Q_str_caseeq(text.substr(0, n).c_str(), prefix);
}

} // namespace

bool check_bootloader_image(QD_t *h, const uint8_t *data, size_t len, const char *device,
                            std::string *version) {
    auto fail = [&](const char *text) {
        QD_idtech_log_error(h, QD_RESULT_INVALIDUSE, "%s", text);
        return false;
    };
    // The smallest image let through has 832 + 1024 = 1856 bytes. The <= also keeps the
    // subtraction after it from wrapping below zero.
    if (data == nullptr || len <= HEADERS_END + FOOTER || (len - HEADERS_END - FOOTER) % 1024 != 0) {
        return fail("invalid firmware file, file is truncated or wrong format");
    }
    // Both calls of record share this position: a version text of 12 characters moves it from 64
    // to 78, where the device name record must begin.
    size_t at = PREFIX;
    auto record = [&](uint8_t type, const char *bad_type, const char *bad_len, const char *bad_text,
                      std::string *out) {
        if (data[at] != type) {
            return fail(bad_type);
        }
        if (at + 1 >= len) {
            return fail(bad_len);
        }
        size_t n = data[at + 1];
        if (at + 2 + n > len) {
            return fail(bad_text);
        }
        out->assign(reinterpret_cast<const char *>(data + at + 2), n);
        at += 2 + n;
        return true;
    };
    std::string name;
    if (!record(1, "invalid firmware file, wrong format for firmware version field",
                "invalid firmware file, couldn't read length of firmware version string",
                "invalid firmware file, couldn't read firmware version", version)) {
        return false;
    }
    if (!starts_nocase(*version, "Version")) {
        return fail("invalid firmware file, couldn't read firmware version");
    }
    if (!record(2, "invalid firmware file, wrong format for device name field",
                "invalid firmware file, couldn't read length of device name string",
                "invalid firmware file, couldn't read device name", &name)) {
        return false;
    }
    // A prefix match: with "Augusta" expected, a name such as "augusta S" passes too.
    if (!starts_nocase(name, device)) {
        QD_idtech_log_error(h, QD_RESULT_INVALIDUSE,
                            "invalid firmware file, device name was '%s', expected '%s'", name.c_str(),
                            device);
        return false;
    }
    return true;
}

// Must follow check_bootloader_image, since the data length is worked out by subtracting 832 from
// image_len without a test here. The outputs may have been written even when false is returned.
bool read_bootloader_status(QD_t *h, Q_parser_t *reply, size_t image_len, std::string *version,
                            uint32_t *block_size) {
    static const char head[] = "Bootloader FW ";
    if (Q_parser_len(reply) != 28) {
        QD_idtech_log_error(h, QD_RESULT_DEVICE_ERROR,
                            "Incorrect bootloader status response (the switch to bootloader mode earlier may "
                            "have failed).");
        return false;
    }
    const uint8_t *b = Q_parser_data(reply);
    if (std::memcmp(b, head, sizeof head - 1) != 0) {
        QD_idtech_log_error(h, QD_RESULT_DEVICE_ERROR,
                            "Incorrect initial string in bootloader status response");
        return false;
    }
    // Seven characters from offset 15, then the block size in bytes 22 and 23, low byte first: 00
    // 04 is 1024.
    version->assign(reinterpret_cast<const char *>(b + 15), 7);
    *block_size = static_cast<uint32_t>(b[22] | (b[23] << 8));
    // Refusing 0 here also keeps the divisions by the block size, below and in
    // next_bootloader_block, defined.
    if (*block_size < 1024 || *block_size % 1024 != 0) {
        QD_idtech_log_error(h, QD_RESULT_DEVICE_ERROR, "Invalid block size in bootloader status response");
        return false;
    }
    // Blocks of another size than the image's data would run the last one
    // into the footer: nothing is sent.
    if ((image_len - HEADERS_END - FOOTER) % *block_size != 0) {
        // For example, 3072 data bytes and a block size of 2048 leave 1024 over.
        QD_idtech_log_error(
            h, QD_RESULT_INVALIDUSE,
            "invalid firmware file, its data (%zu bytes) is no whole number of the bootloader's "
            "%u-byte blocks",
            image_len - HEADERS_END - FOOTER, *block_size);
        return false;
    }
    return true;
}

// Takes bytes 18 to 21 of the prefix, high byte first. The casts come before the shifts because a
// byte of 0x80 or more shifted by 24 would overflow an int.
uint32_t bootloader_first_address(const uint8_t *data) {
    return (static_cast<uint32_t>(data[18]) << 24) | (static_cast<uint32_t>(data[19]) << 16) |
           (static_cast<uint32_t>(data[20]) << 8) | data[21];
}

// The index picks the part: -2 and -1 are the headers, 0 up to blocks - 1 the data, and the one
// after that the footer. Each call returns one message and moves the cursor past it.
std::string next_bootloader_block(QD_t *h, const uint8_t *data, size_t len, BootloaderCursor &c) {
    char head[16];
    std::string out;
    size_t blocks = (len - HEADERS_END - FOOTER) / c.block_size;
    if (c.index < 0) {
        QD_dev_log(h, QD_LOG_INFO, "Sending firmware header block %d of 2", static_cast<int>(c.index + 3));
        // Headers carry their number, 0 or 1, in the first of the four bytes that hold the address
        // of a data block.
        std::snprintf(head, sizeof head, "42%02X000000", c.index == -2 ? 0 : 1);
        out = head + hex(data + c.position, HEADER_BLOCK);
        c.position += HEADER_BLOCK;
    } else if (static_cast<size_t>(c.index) < blocks) {
        QD_dev_log(h, QD_LOG_INFO, "Sending firmware data block %d of %zu", static_cast<int>(c.index + 1),
                   blocks);
        uint32_t a = c.address;
        // The address goes out low byte first, the reverse of its order in the file: 0x00010000
        // becomes 4200000100.
        std::snprintf(head, sizeof head, "42%02X%02X%02X%02X", a & 0xFF, (a >> 8) & 0xFF, (a >> 16) & 0xFF,
                      (a >> 24) & 0xFF);
        out = head + hex(data + c.position, c.block_size);
        c.position += c.block_size;
        c.address += c.block_size;
    } else {
        QD_dev_log(h, QD_LOG_INFO, "Sending firmware footer block and verifying firmware integrity");
        // The footer is cut from the file's end and not at the cursor's position; fw_block_ack
        // later tests that the position has arrived at the same end.
        out = "42FFFFFFFF" + hex(data + len - FOOTER, FOOTER);
        c.position += FOOTER;
        c.footer_sent = true;
    }
    ++c.index;
    return out;
}

} // namespace nga
