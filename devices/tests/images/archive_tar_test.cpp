// The tar reader over packages made by GNU tar in the ustar format: prefixed
// long paths, empty members, directories, symbolic links, the block
// arithmetic of small members, and refusal of damaged headers.
#include "support/image_test_util.h"

#include <kestrix/kestrix.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

using namespace testutil;

namespace {

// Feeds the tar reader archives packed by the system's tar and checks what it reports for a
// member, how much input it consumes and what it refuses. ustar_fixture packs a small tree whose
// first two members, a file of one byte and an empty one, fix the offsets that the block tests
// count on. The damage tests copy a good archive, change header fields in place and, where the
// checksum itself is not under test, call set_checksum so that the changed field decides the
// answer. A refusal is expected to add no record.
Bytes ustar_fixture(TempDir &tmp) {
    namespace fs = std::filesystem;
    // The archive is written beside this folder and not in it, so tar never meets its own output
    // while packing.
    std::string root = tmp / "pkg";
    // Two folder names of 60 characters make the path of form.xml 60 + 1 + 60 + 1 + 8 = 130
    // characters. That is past the 100 bytes of the ustar name field, so tar has to split it
    // between prefix and name.
    std::string deep = root + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
    fs::create_directories(deep);
    fs::create_directories(root + "/emptydir");
    write_file(deep + "/form.xml", "<form/>", 7);
    write_file(root + "/empty.txt", "", 0);
    write_file(root + "/one", "1", 1);
    fs::create_symlink("one", root + "/link");
    // Mode 0641 gives owner, group and others three different digits, so a reader that mixes them
    // up fails the permission checks.
    fs::permissions(root + "/one", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_exec);
    std::string out;
    // Fixed order, owner and group names so the checks below can name them.
    int rc = run("cd " + q(root) + " && tar --format=ustar --owner=terminal --group=pos " +
                     "--sort=name -cf ../pkg.tar one empty.txt emptydir link " + std::string(60, 'd'),
                 &out);
    // EXPECT and not ASSERT, because ASSERT returns no value and cannot be used in a function that
    // returns Bytes. The callers check the size of the result themselves.
    EXPECT_EQ(rc, 0) << out;
    return read_file(tmp / "pkg.tar");
}

// The header checksum after a header field was changed.
void set_checksum(Bytes &b) {
    unsigned sum = 0;
    // The sum covers the whole 512-byte header, with the eight bytes of the checksum field itself
    // (148 to 155) counted as spaces. The old checksum therefore has no effect on the new one.
    for (size_t i = 0; i < 512; ++i) {
        sum += i >= 148 && i < 156 ? ' ' : b[i];
    }
    // Six octal digits and the terminating NUL fill bytes 148 to 154, and the space below fills
    // 155. The largest possible sum, 512 * 255 = 130560, is 377000 in octal, so six digits are
    // enough.
    snprintf(reinterpret_cast<char *>(&b[148]), 8, "%06o", sum);
    b[155] = ' ';
}

} // namespace

TEST(ArchiveTar, GnuTarUstarMembersReadRight) {
    REQUIRE_TOOL("tar");
    TempDir tmp;
    Bytes t = ustar_fixture(tmp);
    ASSERT_FALSE(t.empty());
    Q_tar_t *tar = Q_tar_create();
    // Q_TAR_END says that the reader came to the zero blocks closing the archive; input that
    // merely ran out would answer Q_TAR_NEED_MORE.
    ASSERT_EQ(Q_tar_load_all_records(tar, t.data(), t.size()), Q_TAR_END);
    std::string long_dir = std::string(60, 'd') + "/" + std::string(60, 'e') + "/";
    struct Want {
        std::string name;
        char type;
        std::string data;
    };
    // Members follow the order of tar's command line, and a folder comes before its contents.
    // Folder names end in a slash, and the long paths must come back joined from prefix and name.
    const Want want[] = {
        {"one", '0', "1"},
        {"empty.txt", '0', ""},
        {"emptydir/", '5', ""},
        {"link", '2', ""},
        {std::string(60, 'd') + "/", '5', ""},
        {long_dir, '5', ""},
        {long_dir + "form.xml", '0', "<form/>"},
    };
    // The loop below indexes records by this table, so a wrong count has to stop the test here: a
    // missing record has a null name, from which no std::string may be built.
    ASSERT_EQ(Q_tar_num_records(tar), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(std::string(Q_tar_get_record_name(tar, i)), want[i].name) << i;
        EXPECT_EQ(Q_tar_get_record_type(tar, i), want[i].type) << want[i].name;
        // A start value that no member's size matches: if the reader left n alone for an empty
        // member, the comparison below would fail.
        size_t n = 99;
        const uint8_t *d = Q_tar_get_record_data(tar, i, &n);
        // The pointer is non-null for folders, links and empty files too; only n says that there
        // is no data.
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(d), n), want[i].data) << want[i].name;
    }
    Q_tar_perms_t p{};
    ASSERT_TRUE(Q_tar_get_record_perms(tar, 0, &p));
    EXPECT_EQ(p.user, 6u);
    EXPECT_EQ(p.group, 4u);
    EXPECT_EQ(p.other, 1u);
    EXPECT_STREQ(p.uname, "terminal");
    EXPECT_STREQ(p.gname, "pos");
    // Index 99 is past the seven records: the name answers null and the type answers -1.
    EXPECT_EQ(Q_tar_get_record_name(tar, 99), nullptr);
    EXPECT_EQ(Q_tar_get_record_type(tar, 99), -1);
    Q_tar_destroy(tar);
}

TEST(ArchiveTar, BlockArithmeticAndPartialInput) {
    REQUIRE_TOOL("tar");
    TempDir tmp;
    Bytes t = ustar_fixture(tmp);
    ASSERT_GE(t.size(), 1024u);
    Q_tar_t *tar = Q_tar_create();
    // The first member holds one byte: header plus one padded block.
    size_t len = 1023;
    // len goes in as the bytes available and comes back as the bytes consumed. With 1023 of 1024
    // bytes the header is whole but its data block is not, so nothing is consumed and the caller
    // can try again from the same place with more input.
    EXPECT_EQ(Q_tar_load_record(tar, t.data(), &len), Q_TAR_NEED_MORE);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(Q_tar_num_records(tar), 0u); // nothing half-loaded
    len = 1024;
    EXPECT_EQ(Q_tar_load_record(tar, t.data(), &len), Q_TAR_RECORD);
    EXPECT_EQ(len, 1024u);
    // The empty member takes exactly its header.
    len = t.size() - 1024;
    // len went in as all the rest of the archive, so the 512 that comes back is what this member
    // took and not an echo of the input.
    EXPECT_EQ(Q_tar_load_record(tar, t.data() + 1024, &len), Q_TAR_RECORD);
    EXPECT_EQ(len, 512u);
    // Less than a block, and a block of zeros.
    len = 511;
    EXPECT_EQ(Q_tar_load_record(tar, t.data(), &len), Q_TAR_NEED_MORE);
    Bytes zeros(512, 0);
    len = zeros.size();
    // A single block of zeros is enough to report the end, and it is not counted as consumed.
    EXPECT_EQ(Q_tar_load_record(tar, zeros.data(), &len), Q_TAR_END);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(Q_tar_num_records(tar), 2u);
    EXPECT_EQ(Q_tar_load_record(nullptr, t.data(), &len), Q_TAR_BAD);
    EXPECT_EQ(Q_tar_load_record(tar, t.data(), nullptr), Q_TAR_BAD);
    // Input that stops between members asks for more.
    Q_tar_t *all = Q_tar_create();
    // These 1636 bytes hold the first two members whole and 100 bytes of the third header. The two
    // stay loaded although the call asks for more.
    EXPECT_EQ(Q_tar_load_all_records(all, t.data(), 1024 + 512 + 100), Q_TAR_NEED_MORE);
    EXPECT_EQ(Q_tar_num_records(all), 2u);
    Q_tar_destroy(all);
    Q_tar_destroy(tar);
}

TEST(ArchiveTar, DamagedHeadersAreRefused) {
    REQUIRE_TOOL("tar");
    TempDir tmp;
    Bytes good = ustar_fixture(tmp);
    ASSERT_GE(good.size(), 1024u);
    struct Case {
        const char *what;
        std::function<void(Bytes &)> mutate;
        int rc;
    };
    // The first two cases leave header and checksum out of step on purpose. The others renew the
    // checksum after the change; without that they would all stop at the checksum and never reach
    // the check they are named for.
    const Case cases[] = {
        {"corrupted checksum", [](Bytes &b) { b[148] = b[148] == '1' ? '2' : '1'; }, Q_TAR_BAD},
        {"a flipped name byte", [](Bytes &b) { b[0] ^= 0x20; }, Q_TAR_BAD},
        {"foreign magic",
         [](Bytes &b) {
             std::memcpy(&b[257], "xstar", 5);
             set_checksum(b);
         },
         Q_TAR_BAD},
        {"size not octal",
         [](Bytes &b) {
             b[124] = '9';
             set_checksum(b);
         },
         Q_TAR_BAD},
        {"size past 4 GiB",
         [](Bytes &b) {
             // Eleven octal sevens are 8^11 - 1 = 8589934591, just under 8 GiB. The field is well
             // formed and refused for its value, hence a different code from the case above.
             std::memcpy(&b[124], "77777777777", 11);
             set_checksum(b);
         },
         Q_TAR_TOO_LARGE},
        {"base-256 size",
         [](Bytes &b) {
             // A set high bit in the first size byte is GNU tar's mark for a binary size, a form
             // meant for sizes that the octal digits cannot hold.
             b[124] = 0x80;
             set_checksum(b);
         },
         Q_TAR_TOO_LARGE},
    };
    for (const Case &c : cases) {
        Bytes b = good;
        c.mutate(b);
        Q_tar_t *tar = Q_tar_create();
        size_t len = b.size();
        EXPECT_EQ(Q_tar_load_record(tar, b.data(), &len), c.rc) << c.what;
        EXPECT_EQ(len, 0u) << c.what;
        EXPECT_EQ(Q_tar_num_records(tar), 0u) << c.what;
        Q_tar_destroy(tar);
    }
}

// Members are written where their names say: a name that leaves the
// package's folder is refused like a damaged header, whether GNU tar wrote it
// (-P keeps "../" and "/") or the prefix field carries it.
TEST(ArchiveTar, NamesLeavingTheFolderAreRefused) {
    REQUIRE_TOOL("tar");
    TempDir tmp;
    namespace fs = std::filesystem;
    // The folder deeper must exist for tar to follow the third name. All three names lead from
    // in/sub to the same file, in/one, so they differ only in spelling.
    fs::create_directories(tmp / "in/sub/deeper");
    write_file(tmp / "in/one", "1", 1);
    std::string out;
    for (const char *name : {"../one", "./../one", "deeper/../../one"}) {
        ASSERT_EQ(
            run("cd " + q(tmp / "in/sub") + " && tar --format=ustar -P -cf ../../p.tar " + q(name), &out), 0)
            << out;
        Bytes t = read_file(tmp / "p.tar");
        Q_tar_t *tar = Q_tar_create();
        EXPECT_EQ(Q_tar_load_all_records(tar, t.data(), t.size()), Q_TAR_BAD) << name;
        EXPECT_EQ(Q_tar_num_records(tar), 0u) << name;
        Q_tar_destroy(tar);
    }
    ASSERT_EQ(run("tar --format=ustar -P -cf " + q(tmp / "p.tar") + " " + q(tmp / "in/one"), &out), 0) << out;
    Bytes abs = read_file(tmp / "p.tar");
    Q_tar_t *tar = Q_tar_create();
    EXPECT_EQ(Q_tar_load_all_records(tar, abs.data(), abs.size()), Q_TAR_BAD);
    Q_tar_destroy(tar);

    // Names written into a good header: the verdict is the name's alone.
    ASSERT_EQ(run("cd " + q(tmp / "in") + " && tar --format=ustar -cf ../one.tar one", &out), 0) << out;
    const Bytes good = read_file(tmp / "one.tar");
    // Prefix and name are joined by a slash, so "/etc" and "passwd" make an absolute path.
    // Backslashes and a drive letter count as path syntax too. Two dots are refused only as a
    // whole component, which is why "..one" and "a../b.." are accepted.
    const struct {
        const char *prefix;
        const char *name;
        int rc;
    } cases[] = {
        {"", "..", Q_TAR_BAD},       {"", "a/..", Q_TAR_BAD},        {"", "a\\..\\..\\b", Q_TAR_BAD},
        {"", "\\b", Q_TAR_BAD},      {"", "C:b", Q_TAR_BAD},         {"/etc", "passwd", Q_TAR_BAD},
        {"..", "passwd", Q_TAR_BAD}, {"", "..one", Q_TAR_RECORD},    {"", "a../b..", Q_TAR_RECORD},
        {"", "./one", Q_TAR_RECORD}, {"forms", "one", Q_TAR_RECORD},
    };
    for (const auto &c : cases) {
        Bytes b = good;
        // Both fields are cleared over their full width because the copies below write no
        // terminator; the zeros left behind end the strings.
        std::memset(&b[0], 0, 100);
        std::memset(&b[345], 0, 155);
        std::memcpy(&b[0], c.name, std::strlen(c.name));
        std::memcpy(&b[345], c.prefix, std::strlen(c.prefix));
        set_checksum(b);
        Q_tar_t *t = Q_tar_create();
        size_t len = b.size();
        EXPECT_EQ(Q_tar_load_record(t, b.data(), &len), c.rc) << c.prefix << " " << c.name;
        EXPECT_EQ(Q_tar_num_records(t), c.rc == Q_TAR_RECORD ? 1u : 0u) << c.name;
        Q_tar_destroy(t);
    }
}
