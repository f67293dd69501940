// PROXY header parser: any bytes give a length within the input, "more
// please", or an error with a message; never a read past the end.
#include <corlane/proxy.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> copy(data, data + size); // exact-size heap copy so ASan sees overreads
    Q_proxy_info_t info;
    char err[128];
    err[0] = '\0';
    long n = Q_proxy_parse(copy.data(), copy.size(), &info, err, sizeof err);
    if (n > static_cast<long>(size) || (n < 0 && err[0] == '\0')) {
        std::abort();
    }
    if (n > 0 && info.relayed &&
        (std::strlen(info.src_addr) == 0 || (info.family != 4 && info.family != 6))) {
        std::abort();
    }
    return 0;
}
