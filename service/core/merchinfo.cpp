#include "core/merchinfo.h"

#include <memory>

o_merchinfo *o_merchinfo_create() {
    auto mi = std::make_unique<o_merchinfo>();
    mi->merch_ids = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    mi->procs = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    mi->rcpt = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    mi->params = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    mi->standin = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    return mi.release();
}

void o_merchinfo_destroy(o_merchinfo *mi) {
    if (mi == nullptr)
        return;
    std::unique_ptr<o_merchinfo> owned(mi);
    Q_hash_dict_destroy(mi->merch_ids);
    Q_hash_dict_destroy(mi->procs);
    Q_hash_dict_destroy(mi->rcpt);
    Q_hash_dict_destroy(mi->params);
    Q_hash_dict_destroy(mi->standin);
}
