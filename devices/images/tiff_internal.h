// The TIFF object's records, shared with the bilevel layer, which needs the
// strip boundaries of an image read from a file to decode strip by strip.
#ifndef KESTRIX_TIFF_INTERNAL_H
#define KESTRIX_TIFF_INTERNAL_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct Q_tiff_tag {
    unsigned type = 0;
    std::vector<uint8_t> raw; // values in host byte order
    mutable std::string text; // an ASCII value as a C string, for get_str
};

namespace kestrix {

struct TagDeleter {
    void operator()(Q_tiff_tag *t) const { delete t; }
};
using TagPtr = std::unique_ptr<Q_tiff_tag, TagDeleter>;

struct TiffImage {
    std::map<uint16_t, TagPtr> dir; // ascending tag order
    bool has_data = false;
    std::vector<uint8_t> data;
    // Byte length of each strip as read from a file (one entry for data set
    // directly); the strips lie back to back in data.
    std::vector<size_t> strips;
};

} // namespace kestrix

struct Q_tiff {
    std::vector<kestrix::TiffImage> images;
};

#endif
