// What the files of the CROS EMV load share: the keys of its working state,
// the load commands and their replies (cros_load_replies), and the tags the
// load compares with what the reader holds (cros_load_tags).  The AID and
// terminal-tag machines are in cros_load, the CA public keys' in
// cros_load_capks.  Internal to the library.
#ifndef KESTRIX_CROS_LOAD_INT_H
#define KESTRIX_CROS_LOAD_INT_H

#include "cros/cros_int.h"

#include <corlane/hash.h>
#include <corlane/list.h>
#include <corlane/parser.h>
#include <corlane/sm.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace qd::cros::load {

using qd::kit::add_coded;
using qd::kit::add_sub_coded;
using qd::kit::machine;

// The flags of the machines the load runs inside its own.
inline constexpr uint32_t SM_SUB_FLAGS = Q_SM_FLAG_FLOW;

// Keys of the load's working state.
enum : uint64_t {
    K_LOOP = 20,
    K_LOADID = 21, // the load identifier to keep once the reader took the terminal tags
    K_TERM_TAGS = 22,
    K_AIDS = 23,
    K_AID_EMPTIES = 24,
    K_WANTED_AIDS = 25,
    K_CAPKS = 27,
    K_CAPK_EMPTIES = 28,
    K_WANTED_CAPKS = 29,
};

// The index of the loop over AIDs or keys (0 when none runs).
inline uint64_t loop_index(QD_t *h) {
    uint64_t v = 0;
    return Q_hash_multi_u64_get_uint(st(h), K_LOOP, &v) ? v : 0;
}

inline void set_loop(QD_t *h, uint64_t v) {
    Q_hash_multi_u64_insert_uint(st(h), K_LOOP, v);
}

inline void dict_free(void *p) {
    Q_hash_dict_destroy(static_cast<Q_hash_dict_t *>(p));
}

inline void list_free(void *p) {
    Q_list_destroy(static_cast<Q_list_t *>(p));
}

inline void strs_free(void *p) {
    Q_list_str_destroy(static_cast<Q_list_str_t *>(p));
}

// The object the working state keeps under key, NULL without one.
template <typename T> T *ptr(QD_t *h, uint64_t key) {
    return static_cast<T *>(Q_hash_multi_u64_get_ptr_direct(st(h), key));
}

// Keeps p under key, freed by fn; NULL removes what the key held.
inline void keep(QD_t *h, uint64_t key, void *p, Q_hash_destroy_fn fn) {
    if (p == nullptr) {
        Q_hash_multi_u64_remove(st(h), key);
    } else if (!Q_hash_multi_u64_insert_ptr(st(h), key, p, fn)) {
        fn(p);
    }
}

// ---- load commands and their replies (cros_load_replies) ----

// A list of BER-TLV objects: tag (hex) and value bytes.
using Tlvs = std::vector<std::pair<std::string, std::string>>;

// The objects found by following a path of constructed tags from the top
// of a reply (every match at each level), each as its list of objects.
std::vector<Tlvs> objects(const std::string &reply, std::initializer_list<const char *> path);
// The same for a reply that must parse whole: false, with the TLV
// library's message in *err, when the reply or any value opened on the way
// is not a well-formed TLV list.
bool objects_strict(const std::string &reply, std::initializer_list<const char *> path,
                    std::vector<Tlvs> *out, std::string *err);
// The value of the last object tag in list; empty when there is none.
std::string field(const Tlvs &list, const char *tag);
// The reply's DE status byte (1 without one).
int status_of(const std::string &reply);
// Logs the per-tag statuses of the status lists (tag list_tag) of a reply.
void log_statuses(QD_t *h, const std::string &reply, const char *list_tag, int level);
// The tags asked for in an EMV Setting reply (template E3 or FF8240), or
// NULL.
Q_hash_dict_t *settings_of(QD_t *h, const std::string &reply, const char *title);
// Sends a load command (the one a cancel then answers).
int send_load(QD_t *h, uint64_t *next, uint32_t cmd, const std::string &body, uint64_t ms, const char *name);
// The reply to a load command; its bytes in out.
int receive_load(QD_t *h, uint64_t *next, uint32_t cmd, const char *name, std::string *out);

// ---- the tags the load compares (cros_load_tags) ----

// Whether the reader has the terminal tag every model but the WPS3 has.
bool solo(QD_t *h);
// The tags of the terminal (aid NULL) or of an AID's slot that the load
// compares, one after another as the tag list (DF0A) of an EMV Setting
// request asks for them.
std::string tag_names(QD_t *h, const char *aid);
// The tags of a slot (aid) or of the terminal (aid NULL) that differ from
// what the reader holds (old), appended to out as TLVs; out NULL only
// counts them.  The terminal's load identifier goes to K_LOADID.
size_t add_tags_if_different(std::string *out, QD_t *h, const Q_hash_dict_t *old, const char *aid, bool solo);

} // namespace qd::cros::load

#endif
