// The ZIP writer, judged by Python's zipfile and Info-ZIP's unzip.
#include "support/image_test_util.h"

#include <kestrix/kestrix.h>

#include <corlane/common.h>

#include <gtest/gtest.h>

#include <string>

using namespace testutil;

namespace {

// Builds archives with the ZIP writer and judges them by exact bytes, by what python3 and unzip
// read from them, and by the entry count in the end record. The tests create a writer, add entries
// and finish it; this helper copies the finished archive into Bytes while Owned releases the
// original, and gives empty Bytes when the writer returns null. No test uses a writer again after
// finishing it.
Bytes finish(QD_zip_t *z) {
    size_t n = 0;
    Owned p(QD_zip_finish(z, &n));
    return p ? Bytes(p.get(), p.get() + n) : Bytes{};
}

} // namespace

TEST(ArchiveZip, EmptyArchiveIsTheEndRecordAlone) {
    Bytes z = finish(QD_zip_create());
    // The end record is 22 bytes: a signature of four, then counts, sizes and offsets that are all
    // zero without entries. This comparison stands before REQUIRE_TOOL, so it does not depend on
    // python3.
    const Bytes want = {0x50, 0x4b, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(z, want);
    REQUIRE_TOOL("python3");
    TempDir tmp;
    write_file(tmp / "e.zip", z);
    std::string out;
    EXPECT_EQ(
        run("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); assert z.namelist()==[]\" " +
                q(tmp / "e.zip"),
            &out),
        0)
        << out;
}

TEST(ArchiveZip, PythonAndUnzipReadEveryEntryAndARepeatedNameKeepsTheLastData) {
    REQUIRE_TOOL("python3");
    REQUIRE_TOOL("unzip");
    QD_zip_t *z = QD_zip_create();
    // 70000 bytes are more than 16 bits can count, so a length cut to 65535 or less would show.
    Bytes big(70000);
    for (size_t i = 0; i < big.size(); ++i) {
        // i * 7 alone would repeat every 256 bytes. The slow i / 251 breaks that: byte 0 is 0 but
        // byte 256 is 1, so a shifted or repeated block does not compare equal.
        big[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    ASSERT_TRUE(QD_zip_add(z, "emv/capk.xml", "<capk/>", 7));
    ASSERT_TRUE(QD_zip_add(z, "forms/big.bin", big.data(), big.size()));
    ASSERT_TRUE(QD_zip_add(z, "one", "1", 1));
    ASSERT_TRUE(QD_zip_add(z, "emv/capk.xml", "<capk v=\"2\"/>", 13)); // replaces the first
    Bytes bytes = finish(z);
    ASSERT_FALSE(bytes.empty());
    TempDir tmp;
    write_file(tmp / "a.zip", bytes);
    write_file(tmp / "big.bin", big);
    std::string out;
    ASSERT_EQ(run("unzip -t " + q(tmp / "a.zip"), &out), 0) << out;
    EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
    // The replaced entry is listed once and keeps its first place. testzip recomputes the CRC of
    // each entry, and compress_type 0 means stored without compression.
    const std::string py = "import zipfile,sys\n"
                           "z=zipfile.ZipFile(sys.argv[1])\n"
                           "assert z.testzip() is None\n"
                           "assert z.namelist()==['emv/capk.xml','forms/big.bin','one'], z.namelist()\n"
                           "assert z.read('emv/capk.xml')==b'<capk v=\"2\"/>'\n"
                           "assert z.read('forms/big.bin')==open(sys.argv[2],'rb').read()\n"
                           "assert z.read('one')==b'1'\n"
                           "assert all(i.compress_type==0 for i in z.infolist())\n";
    write_file(tmp / "check.py", py.data(), py.size());
    EXPECT_EQ(run("python3 " + q(tmp / "check.py") + " " + q(tmp / "a.zip") + " " + q(tmp / "big.bin"), &out),
              0)
        << out;
}

TEST(ArchiveZip, RefusesWhatTheFormatCannotHold) {
    QD_zip_t *z = QD_zip_create();
    EXPECT_FALSE(QD_zip_add(z, "", "x", 1));
    EXPECT_FALSE(QD_zip_add(z, nullptr, "x", 1));
    EXPECT_FALSE(QD_zip_add(z, "a", nullptr, 1));
    // A length of 0 is refused even with a good data pointer, so this writer takes no empty
    // members.
    EXPECT_FALSE(QD_zip_add(z, "a", "x", 0));
    EXPECT_FALSE(QD_zip_add(z, std::string(65536, 'n').c_str(), "x", 1)); // name length is 16 bits
    // The end record counts entries in 16 bits: the 65536th is refused, not
    // wrapped to 0.
    for (unsigned i = 0; i < 65535; ++i) {
        // The names 0 to 65534 use up all 65535 entries, which makes "65535" below the first new
        // name too many.
        ASSERT_TRUE(QD_zip_add(z, std::to_string(i).c_str(), "x", 1)) << i;
    }
    EXPECT_FALSE(QD_zip_add(z, "65535", "x", 1));
    EXPECT_TRUE(QD_zip_add(z, "7", "y", 1)); // replacing still works
    Bytes bytes = finish(z);
    ASSERT_GE(bytes.size(), 22u);
    const uint8_t *end = bytes.data() + bytes.size() - 22;
    // The count is stored low byte first: 0xFF | 0xFF << 8 = 65535. Replacing "7" must not have
    // raised it.
    EXPECT_EQ(end[8] | end[9] << 8, 65535);
    EXPECT_EQ(QD_zip_finish(nullptr, nullptr), nullptr);
    size_t n = 0;
    EXPECT_EQ(QD_zip_finish(nullptr, &n), nullptr);
    // There is no result to check; the call only has to return.
    QD_zip_cancel(nullptr);
}
