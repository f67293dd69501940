// MAC key store and password store.
#include "core/keystore.h"

#include "core/enc_dict.h"
#include "core/util.h"

#include <corlane/clock.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using ordanel::util::empty_text;

// A key text that is wiped when replaced or freed.
class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(const char *s) : s_(s) {}
    ~SecretText() { wipe(); }
    SecretText(const SecretText &) = delete;
    SecretText &operator=(const SecretText &) = delete;
    SecretText(SecretText &&o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
    SecretText &operator=(SecretText &&o) noexcept {
        if (this != &o) {
            // The old text is overwritten before the swap, so o receives an empty string. That is
            // also how a revert clears the previous slot.
            wipe();
            s_.swap(o.s_);
            o.wipe();
        }
        return *this;
    }
    bool empty() const { return s_.empty(); }
    // A new copy for the caller (Q_free_secret); NULL when empty.
    char *copy() const {
        if (s_.empty()) {
            return nullptr;
        }
        char *out = static_cast<char *>(std::malloc(s_.size() + 1));
        if (out != nullptr) {
            std::memcpy(out, s_.c_str(), s_.size() + 1);
        }
        return out;
    }

  private:
    void wipe() {
        if (!s_.empty()) {
            // This must come before clear(), which only sets the length to zero and may leave the
            // bytes in the buffer.
            OPENSSL_cleanse(s_.data(), s_.size());
        }
        s_.clear();
    }
    std::string s_;
};

// Index 0 is the first key and 1 the second; each index has its own cur and prev and moves
// independently. A set_time of 0 means never set.
struct KeyRecord {
    SecretText cur[2];
    SecretText prev[2];
    int64_t set_time = 0;
};

struct MacStore {
    std::mutex mutex;
    std::map<std::string, KeyRecord> records;
} ms;

KeyRecord &ms_record(const char *serial_key) {
    // operator[] inserts an empty record for an unknown key, so even a read can grow the map. The
    // caller must hold ms.mutex while it uses the reference.
    return ms.records[serial_key];
}

void copy_outs(const KeyRecord &rec, char **first, char **second) {
    if (first != nullptr) {
        *first = rec.cur[0].copy();
    }
    if (second != nullptr) {
        *second = rec.cur[1].copy();
    }
}

struct PwdStore {
    std::mutex mutex;
    o_enc_dict_t *dict = nullptr;
    // Copy of the dictionary's entry count, written under the mutex, so that
    // pwd_keystore_num_stored can read it without locking.
    std::atomic<size_t> count{0};
} pwd;

// Under pwd.mutex.
o_enc_dict_t *pwd_dict() {
    // Covers use before init or after deinit. The result is still NULL when memory runs out, which
    // the dictionary calls accept.
    if (pwd.dict == nullptr) {
        pwd.dict = o_enc_dict_create();
    }
    return pwd.dict;
}

std::string user_key(int user_id) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d", user_id);
    return buf;
}

} // namespace

extern "C" {

void ms_keystore_init(void) {
    std::lock_guard<std::mutex> lock(ms.mutex);
    ms.records.clear();
}

void ms_keystore_deinit(void) {
    std::lock_guard<std::mutex> lock(ms.mutex);
    ms.records.clear();
}

void ms_keystore_set(const char *serial_key, const char *first, const char *second) {
    if (empty_text(serial_key)) {
        return;
    }
    const char *keys[2] = {first, second};
    std::lock_guard<std::mutex> lock(ms.mutex);
    KeyRecord &rec = ms_record(serial_key);
    bool any = false;
    for (int i = 0; i < 2; i++) {
        if (!empty_text(keys[i])) {
            // The current key must move out before the new one lands. With cur A and prev Z,
            // setting B leaves cur B and prev A, and Z is wiped. An empty key leaves both slots of
            // its index alone.
            rec.prev[i] = std::move(rec.cur[i]);
            rec.cur[i] = SecretText(keys[i]);
            any = true;
        }
    }
    if (any) {
        rec.set_time = Q_time();
    }
}

void ms_keystore_get_keys(const char *serial_key, char **first, char **second) {
    if (first != nullptr) {
        *first = nullptr;
    }
    if (second != nullptr) {
        *second = nullptr;
    }
    if (empty_text(serial_key) || (first == nullptr && second == nullptr)) {
        return;
    }
    std::lock_guard<std::mutex> lock(ms.mutex);
    copy_outs(ms_record(serial_key), first, second);
}

bool ms_keystore_revert_keys(const char *serial_key, char **first, char **second) {
    if (first != nullptr) {
        *first = nullptr;
    }
    if (second != nullptr) {
        *second = nullptr;
    }
    if (empty_text(serial_key) || (first == nullptr && second == nullptr)) {
        return false;
    }
    bool reverted = false;
    {
        // The block ends this hold before ms_keystore_get_keys locks the same mutex; std::mutex is
        // not recursive, so calling it from inside would deadlock.
        std::lock_guard<std::mutex> lock(ms.mutex);
        KeyRecord &rec = ms_record(serial_key);
        for (int i = 0; i < 2; i++) {
            if (!rec.prev[i].empty()) {
                // With cur B and prev A this leaves cur A and an empty prev. B is gone, and a
                // second revert finds nothing here until a new key is set.
                rec.cur[i] = std::move(rec.prev[i]);
                reverted = true;
            }
        }
    }
    // The copies are taken under a second hold of the mutex, so a set that
    // slips in between is what the caller sees.
    ms_keystore_get_keys(serial_key, first, second);
    return reverted;
}

void ms_keystore_remove(const char *serial_key) {
    if (empty_text(serial_key)) {
        return;
    }
    std::lock_guard<std::mutex> lock(ms.mutex);
    ms.records.erase(serial_key);
}

bool ms_keystore_need_update(const char *serial_key) {
    if (empty_text(serial_key)) {
        return true;
    }
    std::lock_guard<std::mutex> lock(ms.mutex);
    // A pair set at 1000 is still fresh at 87400 and due from 87401 on. A record just created by
    // this lookup has time 0, so it is due.
    return ms_record(serial_key).set_time + MS_KEYSTORE_REFRESH_SECONDS < Q_time();
}

Q_list_str_t *ms_keystore_list(void) {
    Q_list_str_t *list = Q_list_str_create(Q_LIST_STR_COPY);
    std::lock_guard<std::mutex> lock(ms.mutex);
    // The map's own ordering gives the ascending list. Records that a lookup left empty are listed
    // too.
    for (const auto &entry : ms.records) {
        Q_list_str_add(list, entry.first.c_str());
    }
    return list;
}

void pwd_keystore_init(void) {
    std::lock_guard<std::mutex> lock(pwd.mutex);
    o_enc_dict_destroy(pwd.dict);
    pwd.dict = o_enc_dict_create();
    pwd.count.store(0);
}

void pwd_keystore_deinit(void) {
    std::lock_guard<std::mutex> lock(pwd.mutex);
    o_enc_dict_destroy(pwd.dict);
    pwd.dict = nullptr;
    pwd.count.store(0);
}

void pwd_keystore_set(int user_id, const char *password) {
    if (user_id <= 0 || empty_text(password)) {
        return;
    }
    std::lock_guard<std::mutex> lock(pwd.mutex);
    o_enc_dict_t *d = pwd_dict();
    o_enc_dict_insert(d, user_key(user_id).c_str(), password);
    // Read back from the dictionary rather than counted up, so a replaced password or a failed
    // insert leaves the number right.
    pwd.count.store(o_enc_dict_num_keys(d));
}

bool pwd_keystore_has_pwd(int user_id) {
    if (user_id <= 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(pwd.mutex);
    return o_enc_dict_get(pwd.dict, user_key(user_id).c_str(), nullptr);
}

char *pwd_keystore_get_pwd(int user_id) {
    if (user_id <= 0) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(pwd.mutex);
    return o_enc_dict_get_direct(pwd.dict, user_key(user_id).c_str());
}

void pwd_keystore_remove(int user_id) {
    if (user_id <= 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(pwd.mutex);
    o_enc_dict_remove(pwd.dict, user_key(user_id).c_str());
    pwd.count.store(o_enc_dict_num_keys(pwd.dict));
}

Q_list_u64_t *pwd_keystore_list(void) {
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> lock(pwd.mutex);
        o_enc_dict_enum_t *e = nullptr;
        o_enc_dict_enumerate(pwd.dict, &e);
        const char *name = nullptr;
        // The null value argument asks for names only, so no plain password is handed out. Each
        // name belongs to the enumerator and is parsed before that is freed.
        while (o_enc_dict_enumerate_next(pwd.dict, e, &name, nullptr)) {
            ids.push_back(std::strtoull(name, nullptr, 10));
        }
        o_enc_dict_enumerate_free(e);
    }
    // Names arrive in text order, where "10" comes before "9"; sorting the numbers puts 9 first.
    // The lock is already released here.
    std::sort(ids.begin(), ids.end());
    Q_list_u64_t *list = Q_list_u64_create();
    for (uint64_t id : ids) {
        Q_list_u64_add(list, id);
    }
    return list;
}

size_t pwd_keystore_num_stored(void) {
    return pwd.count.load();
}

} // extern "C"
