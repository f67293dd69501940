// File tables both dialects run alike: each test program that includes
// this instantiates FilesBoth with its device type.
#ifndef KESTRIX_RBA_FILES_SHARED_H
#define KESTRIX_RBA_FILES_SHARED_H

#include "rba_term_fixture.h"

namespace rbat {

// A terminal that takes uploads.
class FileTerm : public RbaTerm {
  protected:
    Calls::Call upload(const std::string &data, const char *name, int64_t max_ms = 30000) {
        Calls c;
        EXPECT_EQ(QD_dev_upload_file_data(h, data.data(), data.size(), name, Calls::cb, &c),
                  QD_RESULT_SUCCESS);
        return settle(c, max_ms);
    }
};

// Every byte value, so escapes (0x00-0x1F, 0x1C among them, and 0xFF) fall
// all over the blocks.
inline std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 37 + i / 251) & 0xFF);
    }
    return s;
}

class FilesBoth : public FileTerm, public ::testing::WithParamInterface<QD_dev_type_t> {
  public:
    FilesBoth() { dev_type = GetParam(); }
};

// The terminal's final digit after the last block, as the caller sees it.
TEST_P(FilesBoth, FinalAnswerDigits) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    struct Case {
        char digit;
        const char *text;
    } cases[] = {
        {'1', "Request out of order"},
        {'2', "File input/output error"},
        {'3', "Data error"},
        {'4', "Software activation error. The .OGZ package loaded, but it could not be activated due to an "
              "internal "
              "error"},
        {'7', "Disallowed while performing transaction"},
        {'8', "Error unzipping file"},
        {'9', "Abort current file"},
        {'5', "Failed to upload file - 5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.digit);
        term->edit([&](rba::Profile &p) { p.upload_answer = c.digit; });
        Calls::Call r = upload("abc", "x.dat");
        EXPECT_EQ(r.code, QD_RESULT_DEVICE_ERROR);
        EXPECT_EQ(r.error, c.text);
    }
}

TEST_P(FilesBoth, NameChecks) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    struct Case {
        const char *name;
        const char *error;
    } cases[] = {
        {"README", "Filename is missing extension"},
        {"ABCDEFGHIJKLM.TXT", "Filename cannot exceed 12 characters"},
        {"ABC.TX", "Filename extension must be 3 characters"},
        {"ABC.TEXT", "Filename extension must be 3 characters"},
    };
    size_t before = term->count_received("62.");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Calls::Call r = upload("x", c.name);
        EXPECT_EQ(r.code, QD_RESULT_INVALIDUSE);
        EXPECT_EQ(r.error, c.error);
    }
    EXPECT_EQ(term->count_received("62."), before);
    EXPECT_EQ(upload("x", "ABCDEFGHIJKL.TXT").code, QD_RESULT_SUCCESS);
}

} // namespace rbat

#endif
