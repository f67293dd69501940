// Feeds arbitrary bytes to the tar reader.  Records never hold more data
// than the input had, every accessor answers within its record, and no
// record is named outside the package's folder.
#include <kestrix/kestrix.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool leaves_folder(const std::string &name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\') {
        return true;
    }
    std::string step;
    for (char c : name + "/") {
        if (c == '/' || c == '\\') {
            if (step == "..") {
                return true;
            }
            step.clear();
        } else {
            step += c;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Q_tar_t *tar = Q_tar_create();
    int rc = Q_tar_load_all_records(tar, data, size);
    if (rc < Q_TAR_NEED_MORE || rc > Q_TAR_TOO_LARGE) {
        abort();
    }
    size_t total = 0;
    for (size_t i = 0; i < Q_tar_num_records(tar); ++i) {
        size_t n = 0;
        if (Q_tar_get_record_data(tar, i, &n) == nullptr || Q_tar_get_record_name(tar, i) == nullptr ||
            Q_tar_get_record_type(tar, i) < 0 || leaves_folder(Q_tar_get_record_name(tar, i))) {
            abort();
        }
        Q_tar_perms_t p;
        (void)Q_tar_get_record_perms(tar, i, &p);
        total += 512 + n;
    }
    if (total > size) {
        abort();
    }
    Q_tar_destroy(tar);
    return 0;
}
