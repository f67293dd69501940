// The HTTP trace of the EPE link: each read and write as its header lines
// and its body, indented.  A buffered device log goes back to the point of
// sale, so card numbers and the texts of password elements never appear in
// clear: card numbers keep their first six and last four digits, as in
// every dump of the device log, and a password shows only its length.
#include "epe/epe_int.h"

#include <corlane/text.h>

#include <openssl/crypto.h>

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

bool valid_utf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        if (c >= 0x80) {
            if ((c >> 5) == 6) {
                n = 1;
            } else if ((c >> 4) == 14) {
                n = 2;
            } else if ((c >> 3) == 30) {
                n = 3;
            } else {
                return false;
            }
        }
        for (size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += n + 1;
    }
    return true;
}

std::string indent(const std::string &text) {
    std::string out;
    bool line_start = true;
    for (char c : text) {
        if (line_start) {
            out += "    ";
            line_start = false;
        }
        out += c;
        if (c == '\n') {
            line_start = true;
        }
    }
    if (!out.empty() && out.back() != '\n') {
        out += '\n';
    }
    return out;
}

// The text of every <password> element (any letter case, with or without
// attributes) becomes "<HIDDEN...n>", n its length.
void hide_passwords(std::string &s) {
    size_t at = 0;
    for (;;) {
        const char *found = strcasestr(s.c_str() + at, "<password");
        if (found == nullptr) {
            return;
        }
        size_t open = static_cast<size_t>(found - s.c_str());
        size_t after = open + 9;
        if (after < s.size() && s[after] != '>' && s[after] != ' ' && s[after] != '\t' && s[after] != '/') {
            at = after;
            continue;
        }
        size_t gt = s.find('>', after);
        if (gt == std::string::npos || s[gt - 1] == '/') {
            return;
        }
        size_t close = s.find('<', gt + 1);
        size_t end = close == std::string::npos ? s.size() : close;
        std::string shown = "<HIDDEN..." + std::to_string(end - gt - 1) + ">";
        OPENSSL_cleanse(&s[gt + 1], end - gt - 1);
        s.replace(gt + 1, end - gt - 1, shown);
        at = gt + 1 + shown.size();
    }
}

} // namespace

extern "C" {

char *QD_epe_trace_text(int type, const uint8_t *data, size_t len) {
    if (type == 3) {
        return Q_strdup_printf("%s", "");
    }
    const char *dir = type == 2 ? "WRITE" : type == 1 ? "READ" : "UNKNOWN";
    std::string out = std::string(dir) + " (" + std::to_string(len) + " bytes):\n";
    std::vector<uint8_t> bytes(data, data + (data != nullptr ? len : 0));
    qd::mask_card_numbers(bytes);
    std::string all(bytes.begin(), bytes.end());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    std::string body = all;
    if (all.rfind("GET ", 0) == 0 || all.rfind("POST", 0) == 0 || all.rfind("HTTP/", 0) == 0) {
        size_t crlf = all.find("\r\n\r\n"), lf = all.find("\n\n");
        size_t end = std::string::npos;
        if (crlf != std::string::npos) {
            end = crlf + 4;
        }
        if (lf != std::string::npos && (end == std::string::npos || lf + 2 < end)) {
            end = lf + 2;
        }
        if (end == std::string::npos) {
            end = all.size();
        }
        out += indent(all.substr(0, end));
        body = all.substr(end);
    }
    if (!body.empty()) {
        if (valid_utf8(body)) {
            hide_passwords(body);
            out += indent(body);
        } else {
            out += "    <binary data - " + std::to_string(body.size()) + " bytes>\n";
        }
    }
    OPENSSL_cleanse(all.data(), all.size());
    OPENSSL_cleanse(body.data(), body.size());
    char *text = Q_strdup_printf("%s", out.c_str());
    OPENSSL_cleanse(out.data(), out.size());
    return text;
}

void QD_dev_epe_trace(QD_t *h, int type, const uint8_t *data, size_t len) {
    if (h == nullptr || type == 3) {
        return;
    }
    char *text = QD_epe_trace_text(type, data, len);
    if (text != nullptr && *text != '\0') {
        QD_dev_log(h, QD_LOG_IO, "%s", text);
    }
    if (text != nullptr) {
        OPENSSL_cleanse(text, std::strlen(text));
    }
    Q_free(text);
}

} // extern "C"
