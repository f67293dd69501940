// Group 4 encoding of a 400 x 80 signature: our TIFF writer against libtiff
// writing the same image as a group 4 TIFF in memory, and our bare coder.
// Prints our time over libtiff's at the end.
#include <kestrix/kestrix.h>

#include <corlane/buf.h>
#include <corlane/common.h>

#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kW = 400;
constexpr uint32_t kH = 80;
// Filled once by make_signature before any benchmark runs, then only read. At 50 bytes a row, 80
// rows come to 4000 bytes.
std::vector<uint8_t> g_bits; // packed rows; 400 is a whole number of bytes

// Loops and flourishes like a handwritten name, drawn by our rasteriser.
struct Strokes {
    // The next segment to draw. Each call of cb hands out the line from point i to point i + 1,
    // and false ends the drawing after point 600.
    int i = 0;
    static bool cb(float *x1, float *y1, float *x2, float *y2, void *arg) {
        auto *s = static_cast<Strokes *>(arg);
        if (s->i >= 600) {
            return false;
        }
        // Coordinates are fractions of the image. x stays within 0.01 to 0.99 and y within 0.15 to
        // 0.85, so nothing leaves the picture. The fast sine in x outruns the steady advance,
        // which makes the line double back into loops.
        auto pt = [](int k, float *x, float *y) {
            double t = k / 600.0;
            *x = static_cast<float>(0.05 + 0.9 * t + 0.04 * std::sin(t * 60));
            *y = static_cast<float>(0.5 + 0.35 * std::sin(t * 23) * std::cos(t * 7));
        };
        pt(s->i, x1, y1);
        pt(s->i + 1, x2, y2);
        // Skipping a number leaves a gap: the segment from 96 to 97 is followed by the one from 98
        // to 99.
        s->i += (s->i % 97 == 96) ? 2 : 1; // pen lifts now and then
        return true;
    }
};

// Draws the strokes into an uncompressed TIFF in memory and decodes that back into packed rows, so
// the coders all start from the same plain bits. False means drawing or decoding failed, or the
// size was not 400 x 80, which the benchmarks take for granted.
bool make_signature() {
    Strokes s;
    Q_buf_t *b = Q_buf_create(0);
    bool ok = QD_sigcap_write_buf(b, QD_SIGCAP_FORMAT_TIFF, QD_SIGCAP_ENCODING_RAW, 0.2, 0.003, Strokes::cb,
                                  nullptr, &s);
    uint32_t w = 0;
    uint32_t h = 0;
    size_t n = 0;
    uint8_t *bits =
        ok ? Q_bilevel_from_file(Q_buf_data(b), Q_buf_len(b), 0, &w, &h, &n, nullptr, nullptr, nullptr, 0)
           : nullptr;
    // The decoder reads out of b, so b may go only after decoding.
    Q_buf_destroy(b);
    if (bits == nullptr || w != kW || h != kH) {
        Q_free(bits);
        return false;
    }
    g_bits.assign(bits, bits + n);
    Q_free(bits);
    return true;
}

// libtiff writing into memory.
struct Mem {
    std::vector<uint8_t> data;
    // May lie before the end of data, when libtiff goes back to patch an offset it wrote earlier.
    toff_t pos = 0;
};
tsize_t mem_read(thandle_t, tdata_t, tsize_t) {
    return 0;
}
// Grows data only when the write runs past its end; otherwise bytes are overwritten in place. At
// pos 8, writing 4000 bytes makes the size 4008, and any gap left by a seek is filled with zeros.
tsize_t mem_write(thandle_t h, tdata_t buf, tsize_t size) {
    auto *m = static_cast<Mem *>(h);
    if (m->pos + static_cast<toff_t>(size) > m->data.size()) {
        m->data.resize(m->pos + static_cast<size_t>(size));
    }
    std::memcpy(m->data.data() + m->pos, buf, static_cast<size_t>(size));
    m->pos += static_cast<toff_t>(size);
    return size;
}
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
    auto *m = static_cast<Mem *>(h);
    // off is unsigned, but a negative offset still works, because the addition wraps round to the
    // right position.
    m->pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? m->pos + off : m->data.size() + off;
    return m->pos;
}
// Nothing to release: the Mem belongs to the benchmark, which still reads it after TIFFClose.
int mem_close(thandle_t) {
    return 0;
}
toff_t mem_size(thandle_t h) {
    return static_cast<Mem *>(h)->data.size();
}
// Returning 0 tells libtiff that the file cannot be mapped, so it keeps to the other callbacks.
int mem_map(thandle_t, tdata_t *, toff_t *) {
    return 0;
}
void mem_unmap(thandle_t, tdata_t, toff_t) {}

void BM_OurTiffG4(benchmark::State &state) {
    size_t total = 0;
    for (auto _ : state) {
        size_t n = 0;
        uint8_t *f = Q_bilevel_to_file(Q_BILEVEL_FORMAT_TIFF, g_bits.data(), g_bits.size(), kW, kH, nullptr,
                                       1700000000, &n);
        if (f == nullptr) {
            state.SkipWithError("Q_bilevel_to_file failed");
            break;
        }
        total += n;
        Q_free(f);
    }
    benchmark::DoNotOptimize(total);
}

// The bare coder without a TIFF around it; its distance from BM_OurTiffG4 shows what the container
// costs. It takes no part in the printed ratio.
void BM_OurFax4Only(benchmark::State &state) {
    for (auto _ : state) {
        size_t n = 0;
        uint8_t *g4 = Q_fax4_compress(g_bits.data(), kW, kW, kH, &n);
        benchmark::DoNotOptimize(g4);
        Q_free(g4);
    }
}

void BM_LibtiffG4(benchmark::State &state) {
    TIFFSetWarningHandler(nullptr);
    // libtiff takes a non-const pointer, so it gets its own copy and g_bits stays as the other
    // benchmarks expect it.
    std::vector<uint8_t> strip(g_bits);
    for (auto _ : state) {
        Mem m;
        TIFF *t = TIFFClientOpen("mem", "w", &m, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                                 mem_unmap);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        // All rows in one strip, so the single write of strip 0 below carries the whole image.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kH);
        // The same moment as the Unix time passed in BM_OurTiffG4; change both together.
        TIFFSetField(t, TIFFTAG_DATETIME, "2023:11:14 22:13:20");
        TIFFSetField(t, TIFFTAG_XRESOLUTION, 100.0);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, 100.0);
        if (TIFFWriteEncodedStrip(t, 0, strip.data(), static_cast<tmsize_t>(strip.size())) < 0) {
            state.SkipWithError("libtiff failed");
            TIFFClose(t);
            break;
        }
        // Belongs in the timed part: closing is what writes the TIFF directory, without which the
        // file is not complete.
        TIFFClose(t);
        benchmark::DoNotOptimize(m.data.data());
    }
}

BENCHMARK(BM_OurTiffG4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OurFax4Only)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibtiffG4)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration to print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> per_iter;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs) {
            // Leaves out the mean and deviation rows that repetitions add, and runs without
            // iterations. A later run of the same name replaces the earlier one.
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                per_iter[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    if (!make_signature()) {
        fprintf(stderr, "could not draw the signature\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    auto ours = rep.per_iter.find("BM_OurTiffG4");
    auto lib = rep.per_iter.find("BM_LibtiffG4");
    // Filtering out either benchmark leaves its name missing, and no ratio is printed. Both report
    // in microseconds, so the units cancel; below 1 means our writer is faster.
    if (ours != rep.per_iter.end() && lib != rep.per_iter.end() && lib->second > 0) {
        printf("ratio our G4 TIFF / libtiff G4 TIFF (400 x 80 signature) = %.3f\n",
               ours->second / lib->second);
    }
    return 0;
}
