// The files a simulated EPE terminal holds from the factory: the EMV
// configuration its payment application reads, with the application list,
// the terminal's tags, its approved kernel configurations and the answers
// it gives, as the terminal's maker ships it; and the background picture
// its welcome screen shows.
#include "epe.h"

#include <corlane/codec.h>

#include <array>
#include <cstdio>

namespace termsim::epe {

namespace {

std::string bytes_of(const char *hex) {
    std::string out;
    from_hex(hex, out);
    return out;
}

// Reflected CRC-32 (polynomial 0xEDB88320), the table and its inverse by
// the top byte of each entry.
struct Crc {
    std::array<uint32_t, 256> table{}, reverse{};
    Crc() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            table[i] = c;
            reverse[c >> 24] = (c << 8) ^ i;
        }
    }
};

// data followed by the four bytes that make its CRC-32 wanted.
std::string with_crc(std::string data, uint32_t wanted) {
    static const Crc crc;
    uint32_t forward = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        forward = (forward >> 8) ^ crc.table[(forward ^ c) & 0xFF];
    }
    std::string tail(4, '\0');
    for (int i = 0; i < 4; ++i) {
        tail[i] = static_cast<char>((forward >> (8 * i)) & 0xFF);
    }
    uint32_t back = wanted ^ 0xFFFFFFFFu;
    for (int k = 0; k < 4; ++k) {
        back = (back << 8) ^ crc.reverse[back >> 24] ^ static_cast<unsigned char>(tail[3 - k]);
    }
    for (int i = 0; i < 4; ++i) {
        tail[i] = static_cast<char>((back >> (8 * i)) & 0xFF);
    }
    return data + tail;
}

} // namespace

std::string factory_background() {
    // A black picture; the bytes after its end make the checksum the
    // terminal's own picture has.
    return with_crc(
        bytes_of("89504E470D0A1A0A0000000D4948445200000001000000010802000000907753DE0000000C4944415478"
                 "9C63606060000000040001F61738550000000049454E44AE426082"),
        0xE316B604u);
}

std::string custom_background() {
    return bytes_of("89504E470D0A1A0A0000000D4948445200000001000000010802000000907753DE0000000C49444154789C"
                    "63382127070002B6010534A675AA0000000049454E44AE426082");
}

std::map<std::string, std::string> stock_files(const Profile &p) {
    static const char *const emv_conf = R"XML(<?xml version="1.0" encoding="UTF-8"?>
<!-- EMV configuration of the payment application -->
<EMVTables comment="shipped configuration">
  <AIDList comment="applications">
    <!-- contact kernel -->
    <AID Kernel="EMV" RID="A000000003" PIX="1010" Name="VISA CREDIT"/>
    <!-- contactless kernel -->
    <AID Kernel="CLESS" RID="A000000004" PIX="1010" Name="MASTERCARD"/>
  </AIDList>
  <Tags>
    <Tag id="9F1A" comment="terminal country">0840</Tag>
    <Tag id="5F2A">0840</Tag>
    <Tag id="9F35">22</Tag>
  </Tags>
  <ApprovedConfigurations>
    <Configuration Kernel="EMV" Id="1"/>
    <Configuration Kernel="CLESS" Id="2"/>
  </ApprovedConfigurations>
  <CLKernels>
    <Kernel Id="00" Name="entry point"/>
    <Kernel Id="02" Name="mastercard" comment="not used"/>
  </CLKernels>
  <EmvResponses>
    <Event Name="StartEmv" Variables="Emv.Status"/>
    <Response Code="Y1">APPROVED</Response>
    <Response Code="Z1">DECLINED</Response>
  </EmvResponses>
</EMVTables>
)XML";
    std::map<std::string, std::string> out = {{"pinpad/files/EMV_CONF.XML", emv_conf}};
    // Platforms before 2.8 keep the pictures in the stock layout.
    int major = 0, minor = 0;
    std::sscanf(p.platform.c_str(), "%d.%d", &major, &minor);
    bool pinpad = major > 2 || (major == 2 && minor >= 8);
    std::string dir = pinpad ? "pinpad" : p.model == "LUXE6000" ? "Stock62" : "Stock";
    if (p.background == "factory") {
        out[dir + "/files/Welcome.png"] = factory_background();
    } else if (p.background == "custom") {
        out[dir + "/files/Welcome.png"] = custom_background();
    }
    return out;
}

} // namespace termsim::epe
