// The link trace of the pax type.  The messages a terminal and the host
// exchange carry card data (tracks, the account, chip data), PIN blocks and
// codes the customer typed; whatever level a device log is set to, the
// trace shows none of them.  Messages are known by their command: the data
// fields of those that carry secrets are masked, the separators kept so the
// shape of the message still shows.  Card numbers anywhere else are masked
// by the framework's dump as on every link.
#include "pax/pax_int.h"

#include <openssl/crypto.h>

#include <cstring>
#include <iterator>
#include <vector>

namespace {

// The terminal's answers that carry secrets: the card read (tracks,
// accounts, chip data, security code, ZIP), the continue and complete
// answers (PIN block, chip data), the encrypted PIN and the entered code.
const char *const HIDDEN_READS[] = {"A51", "A41", "A43", "A29", "A37"};
// The host's requests that do: the PIN request names the account.
const char *const HIDDEN_WRITES[] = {"A28"};

bool hidden(const QD_pax_trace_scan_t &s, bool reads) {
    if (s.cmd_len != 3) {
        return false;
    }
    auto match = [&](const char *const *list, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (std::memcmp(s.cmd, list[i], 3) == 0) {
                return true;
            }
        }
        return false;
    };
    return reads ? match(HIDDEN_READS, std::size(HIDDEN_READS))
                 : match(HIDDEN_WRITES, std::size(HIDDEN_WRITES));
}

} // namespace

extern "C" {

void QD_dev_pax_trace_mask(QD_pax_trace_scan_t *scan, bool reads, uint8_t *data, size_t len) {
    if (scan == nullptr || data == nullptr) {
        return;
    }
    QD_pax_trace_scan_t &s = *scan;
    const uint8_t data_field = reads ? 3 : 2;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t c = data[i];
        if (c == PAX_FS) {
            if (s.field == 0) {
                s.hide = hidden(s, reads);
            }
            if (s.field < data_field) {
                ++s.field;
            }
        } else if (s.field == 0) {
            if (s.cmd_len < sizeof s.cmd) {
                s.cmd[s.cmd_len++] = static_cast<char>(c);
            }
        } else if (s.field == data_field && s.hide && c != PAX_US) {
            data[i] = '*';
        }
    }
}

void QD_dev_pax_trace(QD_t *h, int type, const uint8_t *data, size_t len) {
    if (h == nullptr || (type != 1 && type != 2)) {
        QD_trace_io(h, type, data, len);
        return;
    }
    QD_pax_t *d = h->freeing ? nullptr : QD_dev_pax_data(h);
    if (d == nullptr) {
        QD_dev_log(h, QD_LOG_IO, "%s %zu bytes (not shown)", type == 1 ? "READ:" : "WRITE:", len);
        return;
    }
    std::vector<uint8_t> shown;
    if (data != nullptr) {
        shown.assign(data, data + len);
    }
    // Each write is one whole request; an answer's start was marked by the
    // frame layer.
    if (type == 2) {
        d->trace_scan[1] = QD_pax_trace_scan_t{};
    }
    QD_dev_pax_trace_mask(&d->trace_scan[type - 1], type == 1, shown.data(), shown.size());
    QD_trace_io(h, type, data != nullptr ? shown.data() : nullptr, len);
    OPENSSL_cleanse(shown.data(), shown.size());
}

} // extern "C"
