// Feeds arbitrary terminal bytes to what the TCPX driver makes of a card:
// a card reader's swipe data (its status first), VEGA's application list,
// and VEGA TLVs read as standard TLV, handed back as the host's answer with
// its DF16 code list and written again as VEGA TLVs.  The first byte picks
// the reader; whatever the bytes, nothing is read past them and a refused
// swipe carries a text.
#include "qd_handle.h"
#include "tcpx/tcpx_int.h"

#include <corlane/event.h>
#include <corlane/parser.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

QD_t *handle() {
    static QD_t *h = [] {
        static Q_event_t *el = Q_event_create(0);
        if (!QD_init(el, "tcpx card fuzz 1.0")) {
            abort();
        }
        QD_t *made = QD_create(QD_CONN_IP, QD_DEV_TYPE_INGENICO_TCPX, "fuzz:1", nullptr, 0);
        if (made == nullptr || QD_tcpx_data(made) == nullptr) {
            abort();
        }
        return made;
    }();
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    QD_t *h = handle();
    std::string rest(reinterpret_cast<const char *>(data + 2), size - 2);
    switch (data[0] % 3) {
    case 0: {
        Q_hash_dict_destroy(h->result_dict);
        h->result_dict = Q_hash_dict_create(16, 75, 0);
        bool ok = tcpx::swipe_tracks(h, data[1], rest);
        const char *track = Q_hash_dict_get(h->result_dict, "trackdata");
        const char *error = Q_hash_dict_get(h->result_dict, "error");
        if (ok ? track == nullptr : error == nullptr || *error == '\0') {
            abort();
        }
        break;
    }
    case 1: {
        std::vector<std::string> apps;
        if (tcpx::app_entries(rest, apps)) {
            size_t total = 0;
            for (const std::string &a : apps) {
                total += 1 + a.size();
            }
            if (total > rest.size()) {
                abort();
            }
        }
        break;
    }
    default: {
        std::string tags;
        Q_parser_t *p = Q_parser_create_data(rest.data(), rest.size());
        tcpx::vega_tlvs_to_std(p, tags);
        Q_parser_destroy(p);
        std::string host = tcpx::host_data_with_df16(tags);
        std::string vega;
        tcpx::vega_from_std(nullptr, vega, host.c_str(), nullptr);
        break;
    }
    }
    return 0;
}
