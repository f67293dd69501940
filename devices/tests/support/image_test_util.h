// Helpers for the image and archive tests: a scratch folder, files, and
// running the outside tools that judge our output (libtiff's tools, netpbm,
// ImageMagick, pngcheck, unzip, GNU tar, Python).
#ifndef KESTRIX_TESTS_IMAGE_TEST_UTIL_H
#define KESTRIX_TESTS_IMAGE_TEST_UTIL_H

#include <corlane/codec.h>
#include <corlane/common.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace testutil {

using Bytes = std::vector<uint8_t>;

// Bytes the library allocated, freed with it.
struct Freer {
    void operator()(void *p) const { Q_free(p); }
};
using Owned = std::unique_ptr<uint8_t, Freer>;

inline bool have_tool(const std::string &name) {
    std::string cmd = "command -v " + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

#define REQUIRE_TOOL(name)                                                                                   \
    do {                                                                                                     \
        if (!testutil::have_tool(name)) {                                                                    \
            GTEST_SKIP() << name << " is not installed (scripts/install-deps installs it)";                  \
        }                                                                                                    \
    } while (0)

// Runs a shell command; answers its exit status and fills out with its
// standard output and error.
inline int run(const std::string &cmd, std::string *out = nullptr) {
    std::string full = cmd + " 2>&1";
    FILE *p = popen(full.c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        text.append(buf, n);
    }
    int st = pclose(p);
    if (out != nullptr) {
        *out = text;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A scratch folder removed at the end of the test.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kestrix-XXXXXX").string();
        std::vector<char> b(tmpl.begin(), tmpl.end());
        b.push_back('\0');
        char *d = mkdtemp(b.data());
        path_ = d != nullptr ? d : "";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

inline void write_file(const std::string &path, const void *data, size_t len) {
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char *>(data), static_cast<std::streamsize>(len));
}
inline void write_file(const std::string &path, const Bytes &b) {
    write_file(path, b.data(), b.size());
}

inline Bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string q(const std::string &s) {
    return "'" + s + "'";
}

// A bilevel image in the packed raw form with strokes, noise and solid
// areas, so every coding mode of fax group 4 gets used.
inline Bytes make_bits(uint32_t w, uint32_t h, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes bits((size_t{w} * h + 7) / 8, 0);
    auto set = [&](uint32_t x, uint32_t y) {
        size_t i = size_t{y} * w + x;
        bits[i >> 3] |= static_cast<uint8_t>(0x80u >> (i & 7));
    };
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            bool black = false;
            switch ((y / 7 + seed) % 4) {
            case 0:
                black = rng() % 9 == 0; // sparse noise
                break;
            case 1:
                black = ((x + y) / 3) % 5 == 0; // diagonal strokes
                break;
            case 2:
                black = x > w / 3 && x < w / 3 + (y % 11) * 7; // growing runs
                break;
            default:
                black = rng() % 2 == 0; // dense noise
            }
            if (black) {
                set(x, y);
            }
        }
    }
    return bits;
}

// The raw form written as a PBM (P4) file, independently of our writer.
inline Bytes to_pbm(const Bytes &bits, uint32_t w, uint32_t h) {
    std::string head = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    Bytes f(head.begin(), head.end());
    size_t rb = (w + 7) / 8;
    for (uint32_t y = 0; y < h; ++y) {
        Bytes row(rb, 0);
        for (uint32_t x = 0; x < w; ++x) {
            size_t i = size_t{y} * w + x;
            if ((bits[i >> 3] >> (7 - (i & 7))) & 1) {
                row[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
            }
        }
        f.insert(f.end(), row.begin(), row.end());
    }
    return f;
}

// Reads a P4 PBM file (as netpbm and ImageMagick write it) into the raw form.
inline bool from_pbm(const Bytes &f, uint32_t *w, uint32_t *h, Bytes *bits) {
    std::string s(f.begin(), f.end());
    size_t pos = 0;
    auto token = [&]() {
        for (;;) {
            while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos])) != 0) {
                ++pos;
            }
            if (pos < s.size() && s[pos] == '#') {
                while (pos < s.size() && s[pos] != '\n') {
                    ++pos;
                }
                continue;
            }
            break;
        }
        size_t a = pos;
        while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos])) == 0) {
            ++pos;
        }
        return s.substr(a, pos - a);
    };
    if (token() != "P4") {
        return false;
    }
    *w = static_cast<uint32_t>(std::stoul(token()));
    *h = static_cast<uint32_t>(std::stoul(token()));
    ++pos;
    size_t rb = (*w + 7) / 8;
    if (s.size() - pos < rb * *h) {
        return false;
    }
    bits->assign((size_t{*w} * *h + 7) / 8, 0);
    for (uint32_t y = 0; y < *h; ++y) {
        for (uint32_t x = 0; x < *w; ++x) {
            if ((static_cast<uint8_t>(s[pos + y * rb + x / 8]) >> (7 - (x & 7))) & 1) {
                size_t i = size_t{y} * *w + x;
                (*bits)[i >> 3] |= static_cast<uint8_t>(0x80u >> (i & 7));
            }
        }
    }
    return true;
}

// What tiffinfo -D says of a base64 TIFF (a signature's image).
inline std::string tiffinfo_base64(const std::string &b64) {
    size_t len = 0;
    void *tiff = Q_bincodec_decode_alloc(Q_BINCODEC_BASE64, b64.data(), b64.size(), &len);
    EXPECT_NE(tiff, nullptr);
    if (tiff == nullptr) {
        return "";
    }
    TempDir tmp;
    write_file(tmp / "sig.tif", tiff, len);
    Q_free(tiff);
    std::string out;
    EXPECT_EQ(run("tiffinfo -D " + q(tmp / "sig.tif"), &out), 0) << out;
    return out;
}

} // namespace testutil

#endif
