// The simulated XPI terminal's files and parameters: a file uploaded in
// "D50" pieces is put together again, checked against the size the host
// announced and the SHA-1 digest of its last piece, and kept; a CA key
// file is read as INI for the keys it lists.  "M44" sets a parameter,
// "M40" reads one back.
#include "xpi.h"

#include <openssl/evp.h>

namespace termsim::xpi {

namespace {

// The data objects of a D50 request: three-byte tags, BER lengths.  False
// when the bytes do not make whole objects.
bool read_tlvs(const std::string &d, std::map<std::string, std::string> &out) {
    static const char digits[] = "0123456789ABCDEF";
    size_t i = 0;
    while (i < d.size()) {
        std::string tag;
        auto take = [&] {
            const auto b = static_cast<unsigned char>(d[i++]);
            tag += digits[b >> 4];
            tag += digits[b & 15];
            return b;
        };
        if ((take() & 0x1f) == 0x1f) {
            while (i < d.size() && (take() & 0x80) != 0) {
            }
        }
        if (i >= d.size()) {
            return false;
        }
        size_t len = static_cast<unsigned char>(d[i++]);
        if (len >= 0x80) {
            size_t n = len - 0x80;
            if (n == 0 || n > 3 || i + n > d.size()) {
                return false;
            }
            len = 0;
            while (n-- > 0) {
                len = (len << 8) | static_cast<unsigned char>(d[i++]);
            }
        }
        if (i + len > d.size()) {
            return false;
        }
        out[tag] = d.substr(i, len);
        i += len;
    }
    return true;
}

uint64_t be(const std::string &v) {
    uint64_t n = 0;
    for (unsigned char c : v) {
        n = (n << 8) | c;
    }
    return n;
}

std::string sha1(const std::string &text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<const char *>(md), n);
}

} // namespace

std::vector<std::string> capk_entries(const std::string &ini) {
    std::vector<std::string> out;
    bool in_list = false;
    size_t at = 0;
    while (at < ini.size()) {
        size_t end = ini.find('\n', at);
        std::string line = ini.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? ini.size() : end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line[0] == '[') {
            in_list = line == "[CAPUBLICKEYS]";
        } else if (in_list && line.find('=') != std::string::npos) {
            out.push_back(line.substr(line.find('=') + 1));
        }
    }
    return out;
}

bool Terminal::answer_files(const std::string &command, const std::string &payload,
                            std::vector<std::string> &out) {
    if (command == "D50") {
        out = {"D50" + two_digits(take_piece(payload.substr(3)))};
        return true;
    }
    if (command == "M44") {
        // "NAME=value"
        const std::string data = payload.substr(3);
        const size_t eq = data.find('=');
        if (eq == std::string::npos || eq == 0) {
            out = {"M4402"};
            return true;
        }
        p_.params[data.substr(0, eq)] = data.substr(eq + 1);
        out = {"M4400"};
        return true;
    }
    if (command == "M40") {
        // FS, then the name asked for.
        const std::string name = payload.size() > 4 ? payload.substr(4) : "";
        auto it = p_.params.find(name);
        out = {"M40" + std::string(1, FS) + (it != p_.params.end() ? name + "=" + it->second : "")};
        return true;
    }
    return false;
}

int Terminal::upload(const std::string &data) {
    std::lock_guard<std::mutex> lk(m_);
    return take_piece(data);
}

int Terminal::take_piece(const std::string &data) {
    // Its own length, then the data objects.
    std::map<std::string, std::string> t;
    if (data.size() < 2 || be(data.substr(0, 2)) != data.size() - 2 || !read_tlvs(data.substr(2), t)) {
        return 2;
    }
    for (const char *need : {"DFE001", "DFE002", "DFE004", "DFE005", "DFE006"}) {
        if (t.count(need) == 0) {
            return 2;
        }
    }
    const std::string &name = t["DFE001"];
    const uint64_t total = be(t["DFE005"]);
    if (t["DFE002"] == std::string(1, '\1')) {
        upload_ = Upload{name, "", total};
    } else if (t["DFE002"] != std::string(1, '\2') || upload_.name != name || upload_.total != total) {
        return 2;
    }
    if (be(t["DFE004"]) != t["DFE006"].size() || upload_.data.size() + t["DFE006"].size() > total) {
        return 2;
    }
    upload_.data += t["DFE006"];
    if (t.count("DFE003") == 0) {
        return 0;
    }
    if (upload_.data.size() != total || sha1(upload_.data) != t["DFE003"]) {
        upload_ = Upload{};
        return 4;
    }
    p_.files[name] = upload_.data;
    upload_ = Upload{};
    return 0;
}

} // namespace termsim::xpi
