/*
 * Answers what is known about a tag from a constant table that is searched by bisection. The order
 * of the rows is what makes the search work, so it is proved while compiling and costs nothing at
 * run time. A lookup goes from upper-case tag text to a row, whose flags tell the parser in
 * tlv.cpp which tags to open and whose format and name are handed on to callers. The table is
 * never written, so lookups need no set-up call and no locking.
 */
#include "tags.hpp"

#include <telvar/tlv.h>

#include <algorithm>
#include <iterator>

namespace telvar {

namespace {

// Short names keep each table row on one line. The format is information for callers of
// Q_tlv_tag_format; the insert functions in tlv.cpp do not consult it, so the caller picks the one
// that suits the value.
constexpr int B = Q_TLV_FMT_BINARY;
constexpr int N = Q_TLV_FMT_NUMERIC;
// Digits with F padding at the end, the form that Q_tlv_tag_insert_cn builds: 12345 becomes
// 12345F.
constexpr int CN = Q_TLV_FMT_CN;
// In the rows below only kTemplate makes the parser open a tag. 71 and 72 have the constructed bit
// in their first byte (0x71 & 0x20 is not zero) but carry no flag, so their value is stored whole
// under their own tag. Adding the flag to a row changes which tags a parsed set contains.
constexpr int T = Q_TLV_FMT_TEXT;

// Sorted by tag text so that lookups can bisect.
constexpr TagInfo kTags[] = {
    {"42", N, 0, "Issuer Identification Number"},
    {"4F", B, 0, "Application Identifier (card)"},
    {"50", T, 0, "Application Label"},
    {"56", T, kSensitive, "Track 1 Data"},
    {"57", B, kSensitive, "Track 2 Equivalent Data"},
    {"5A", CN, kSensitive, "Application Primary Account Number"},
    {"5F20", T, 0, "Cardholder Name"},
    {"5F24", N, 0, "Application Expiration Date"},
    {"5F25", N, 0, "Application Effective Date"},
    {"5F28", N, 0, "Issuer Country Code"},
    {"5F2A", N, 0, "Transaction Currency Code"},
    {"5F2D", T, 0, "Language Preference"},
    {"5F30", N, 0, "Service Code"},
    {"5F34", N, 0, "PAN Sequence Number"},
    {"5F36", N, 0, "Transaction Currency Exponent"},
    {"5F50", T, 0, "Issuer URL"},
    {"5F53", B, 0, "International Bank Account Number"},
    {"5F54", B, 0, "Bank Identifier Code"},
    {"5F55", T, 0, "Issuer Country Code (alpha2)"},
    {"5F56", T, 0, "Issuer Country Code (alpha3)"},
    {"61", B, kTemplate, "Application Template"},
    {"6F", B, kTemplate, "File Control Information Template"},
    {"70", B, kTemplate, "READ RECORD Response Template"},
    {"71", B, 0, "Issuer Script Template 1"},
    {"72", B, 0, "Issuer Script Template 2"},
    {"73", B, kTemplate, "Directory Discretionary Template"},
    {"77", B, kTemplate, "Response Message Template Format 2"},
    {"80", B, 0, "Response Message Template Format 1"},
    {"81", B, 0, "Amount, Authorised (Binary)"},
    {"82", B, 0, "Application Interchange Profile"},
    {"83", B, 0, "Command Template"},
    {"84", B, 0, "Dedicated File Name"},
    {"86", B, 0, "Issuer Script Command"},
    {"87", B, 0, "Application Priority Indicator"},
    {"88", B, 0, "Short File Identifier"},
    {"89", T, 0, "Authorisation Code"},
    {"8A", T, 0, "Authorisation Response Code"},
    {"8C", B, 0, "CDOL1"},
    {"8D", B, 0, "CDOL2"},
    {"8E", B, 0, "CVM List"},
    {"8F", B, 0, "Certification Authority Public Key Index (card)"},
    {"90", B, 0, "Issuer Public Key Certificate"},
    {"91", B, 0, "Issuer Authentication Data"},
    {"92", B, 0, "Issuer Public Key Remainder"},
    {"93", B, 0, "Signed Static Application Data"},
    {"94", B, 0, "Application File Locator"},
    {"95", B, 0, "Terminal Verification Results"},
    {"97", B, 0, "TDOL"},
    {"98", B, 0, "TC Hash Value"},
    {"99", B, kSensitive, "Transaction PIN Data"},
    {"9A", N, 0, "Transaction Date"},
    {"9B", B, 0, "Transaction Status Information"},
    {"9C", N, 0, "Transaction Type"},
    {"9D", B, 0, "Directory Definition File Name"},
    {"9F01", N, 0, "Acquirer Identifier"},
    {"9F02", N, 0, "Amount, Authorised (Numeric)"},
    {"9F03", N, 0, "Amount, Other (Numeric)"},
    {"9F04", B, 0, "Amount, Other (Binary)"},
    {"9F05", B, 0, "Application Discretionary Data"},
    {"9F06", B, 0, "Application Identifier (terminal)"},
    {"9F07", B, 0, "Application Usage Control"},
    {"9F08", B, 0, "Application Version Number (card)"},
    {"9F09", B, 0, "Application Version Number (terminal)"},
    {"9F0B", T, 0, "Cardholder Name Extended"},
    {"9F0D", B, 0, "Issuer Action Code - Default"},
    {"9F0E", B, 0, "Issuer Action Code - Denial"},
    {"9F0F", B, 0, "Issuer Action Code - Online"},
    {"9F10", B, 0, "Issuer Application Data"},
    {"9F11", N, 0, "Issuer Code Table Index"},
    {"9F12", T, 0, "Application Preferred Name"},
    {"9F13", B, 0, "Last Online ATC Register"},
    {"9F14", B, 0, "Lower Consecutive Offline Limit"},
    {"9F15", N, 0, "Merchant Category Code"},
    {"9F16", T, 0, "Merchant Identifier"},
    {"9F17", B, 0, "PIN Try Counter"},
    {"9F18", B, 0, "Issuer Script Identifier"},
    {"9F19", N, 0, "Token Requestor ID"},
    {"9F1A", N, 0, "Terminal Country Code"},
    {"9F1B", B, 0, "Terminal Floor Limit"},
    {"9F1C", T, 0, "Terminal Identification"},
    {"9F1D", B, 0, "Terminal Risk Management Data"},
    {"9F1E", T, 0, "Interface Device Serial Number"},
    {"9F1F", T, kSensitive, "Track 1 Discretionary Data"},
    {"9F20", CN, kSensitive, "Track 2 Discretionary Data"},
    {"9F21", N, 0, "Transaction Time"},
    {"9F22", B, 0, "Certification Authority Public Key Index (terminal)"},
    {"9F23", B, 0, "Upper Consecutive Offline Limit"},
    {"9F24", T, 0, "Payment Account Reference"},
    {"9F25", N, 0, "Last 4 Digits of PAN"},
    {"9F26", B, 0, "Application Cryptogram"},
    {"9F27", B, 0, "Cryptogram Information Data"},
    {"9F2D", B, 0, "ICC PIN Encipherment Public Key Certificate"},
    {"9F32", B, 0, "Issuer Public Key Exponent"},
    {"9F33", B, 0, "Terminal Capabilities"},
    {"9F34", B, 0, "Cardholder Verification Method Results"},
    {"9F35", N, 0, "Terminal Type"},
    {"9F36", B, 0, "Application Transaction Counter"},
    {"9F37", B, 0, "Unpredictable Number"},
    {"9F38", B, 0, "PDOL"},
    {"9F39", N, 0, "Point-of-Service Entry Mode"},
    {"9F3A", B, 0, "Amount, Reference Currency"},
    {"9F3B", N, 0, "Application Reference Currency"},
    {"9F3C", N, 0, "Transaction Reference Currency Code"},
    {"9F3D", N, 0, "Transaction Reference Currency Exponent"},
    {"9F40", B, 0, "Additional Terminal Capabilities"},
    {"9F41", N, 0, "Transaction Sequence Counter"},
    {"9F42", N, 0, "Application Currency Code"},
    {"9F43", N, 0, "Application Reference Currency Exponent"},
    {"9F44", N, 0, "Application Currency Exponent"},
    {"9F45", B, 0, "Data Authentication Code"},
    {"9F46", B, 0, "ICC Public Key Certificate"},
    {"9F47", B, 0, "ICC Public Key Exponent"},
    {"9F48", B, 0, "ICC Public Key Remainder"},
    {"9F49", B, 0, "DDOL"},
    {"9F4A", B, 0, "Static Data Authentication Tag List"},
    {"9F4B", B, 0, "Signed Dynamic Application Data"},
    {"9F4C", B, 0, "ICC Dynamic Number"},
    {"9F4D", B, 0, "Log Entry"},
    {"9F4E", T, 0, "Merchant Name and Location"},
    {"9F4F", B, 0, "Log Format"},
    {"9F53", T, 0, "Transaction Category Code"},
    {"9F5B", B, 0, "Issuer Script Results"},
    {"9F66", B, 0, "Terminal Transaction Qualifiers"},
    {"9F6B", B, kSensitive, "Track 2 Data"},
    {"9F6C", B, 0, "Card Transaction Qualifiers"},
    {"9F6D", B, 0, "Contactless Reader Capabilities"},
    {"9F6E", B, 0, "Form Factor Indicator / Third Party Data"},
    {"9F70", B, 0, "Card Interface Capabilities"},
    {"9F7C", B, 0, "Customer Exclusive Data"},
    {"A5", B, kTemplate, "FCI Proprietary Template"},
    {"BF0C", B, kTemplate, "FCI Issuer Discretionary Data"},
};

// Compares each row with the one before it. The order is that of the characters, not of numeric
// value or length: "5A" comes before "5F20" because 'A' is less than 'F', and "9F7C" comes before
// "A5" because digits precede letters in ASCII.
constexpr bool sorted() {
    for (size_t i = 1; i < std::size(kTags); ++i) {
        // The string_view wrappers compare the text; comparing the two const char pointers would
        // compare addresses. The test is strict, so a tag entered twice fails as well as one out
        // of place.
        if (!(std::string_view(kTags[i - 1].tag) < std::string_view(kTags[i].tag))) {
            return false;
        }
    }
    return true;
}
// A row in the wrong place stops the build here. Without this, the bisection could miss tags that
// are in the table, with no error at run time.
static_assert(sorted(), "the tag table must stay sorted");

} // namespace

// The tag must already be in upper case, as hex_encode and to_upper give it. For "9f02" the search
// passes every "9F" row, since 'F' is less than 'f', stops at "A5" and returns nullptr. The result
// points into the constant table, so it stays valid for the life of the program and must not be
// freed.
const TagInfo *find_tag(std::string_view tag) {
    // The comparison has to use the same character order that sorted() proves, or the bisection
    // would turn the wrong way.
    auto it =
        std::lower_bound(std::begin(kTags), std::end(kTags), tag,
                         [](const TagInfo &e, std::string_view t) { return std::string_view(e.tag) < t; });
    // lower_bound gives the first row that is not less than the tag, which need not be a match:
    // "5B" lands on "5F20". A tag beyond "BF0C" gives the end, which must be ruled out before the
    // row is read.
    if (it == std::end(kTags) || std::string_view(it->tag) != tag) {
        return nullptr;
    }
    return &*it;
}

} // namespace telvar
