// The NEO readers' code tables: models and protocols, product codes and
// minimum firmware, command names, status texts and result codes, the
// reader's display messages, and the result-code tables of its card
// replies (DFEE25, DFEE02, RF states, card status words).
#include "neo/neo_int.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Holds constant code tables and searches them row by row. A code from a reader goes in, and
// constant text or a pointer to a whole row comes out, so callers must neither free nor change
// what they get. Where a table closes with a catch-all row, its finder returns that row for an
// unlisted code; the other searches answer a miss with null, false or a fixed text. Model numbers
// link several functions: a product code yields a model, and the model yields a name, a protocol
// and a minimum firmware. Only the status text depends on state, the protocol held in the driver
// data.
struct cmd_name_t {
    // The high byte is the command and the low byte the sub-command, so 0x0240 is command 0x02
    // with sub-command 0x40. Rows with a zero high byte, such as 0x0060, name a command without
    // its sub-command.
    uint16_t code;
    const char *name;
};

// The code alone is not a unique key. Status 0x16 has two rows, one for AR3 readers and one for
// the rest, and the search takes the first row it may use. The AR3 row must therefore stand before
// the general one, or it would never be reached.
struct stat_text_t {
    uint8_t code;
    // When true, the row is passed over for readers of other protocols. Status 0x30 has only such
    // a row, so it has a text on an AR3 reader and counts as unrecognized on the others.
    bool ar3_only;
    // Some of these texts contain a dash outside ASCII, so their length in bytes can be larger
    // than the number of characters shown.
    const char *text;
};

// One row of the RF state table. The last row of that table doubles as the answer for unlisted
// codes, so a new row has to go in front of it.
struct rf_state_t {
    uint8_t code;
    const char *name;
    // Not unique: the rows 0x21 to 0x26 share one description, and only the name tells them apart.
    const char *desc;
};

// One card status, keyed by both bytes together. There are no wildcard rows, so a status that
// carries a counter needs a row for each value: 63 C0 to 63 C3 stand for zero to three tries left,
// and 63 C4 finds nothing.
struct card_status_t {
    uint8_t sw1, sw2;
    const char *text;
};

// Links the three-byte product code to a model number and a printable name. Several rows have only
// the name, so finding a product does not mean that its model is known.
struct product_t {
    // Three raw bytes, not a C string. A trailing 0x00 is part of the key: 55 33 00 is one product
    // and 55 33 31 another.
    uint8_t code[3];
    // Zero where the row assigns no model. Zero passed on to neo_model_to_string gives "Unknown"
    // and to neo_model_to_protocol gives NEO_PROTO_NONE, so for such products the name in this row
    // is the useful part.
    uint32_t model;
    const char *name;
};

// clang-format off
// 84 command names
const cmd_name_t cmd_names[] = {
    {0x0001, "Set Hardware Config"},
    {0x0002, "Activate Transaction"},
    {0x0003, "Get Contactless Config"},
    {0x0004, "Set Contactless Config"},
    {0x0005, "Cancel Transaction"},
    {0x0009, "Module Versioning"},
    {0x0012, "Get Serial Number"},
    {0x0018, "Ping"},
    {0x0029, "Firmware Version"},
    {0x0060, "Contact EMV"},
    {0x0061, "Device Command (Host -> Reader)"},
    {0x0062, "Keypad"},
    {0x0063, "VP5300"},
    {0x0081, "Key Info"},
    {0x0091, "VP3300 Whitelist"},
    {0x00D0, "Key Manager"},
    {0x00F0, "Battery Level"},
    {0x0101, "Set Poll Mode"},
    {0x0102, "Control User Interface"},
    {0x0105, "Set/Get Source for RTC/LCD/Buzzer/LED"},
    {0x0240, "Start Transaction"},
    {0x0302, "Get Configuration"},
    {0x0304, "Get Configurable AID"},
    {0x0305, "Get All AIDs"},
    {0x0306, "Get Configurable Group"},
    {0x0307, "Get All Groups"},
    {0x0400, "Set Configuration"},
    {0x0402, "Set Configurable AID"},
    {0x0403, "Set Configurable Group"},
    {0x0404, "Delete Configurable AID"},
    {0x0405, "Delete Configurable Group"},
    {0x0409, "Set Configuration Defaults"},
    {0x040A, "Set Configuration Defaults and Keep Encryption Key"},
    {0x0501, "Cancel Transaction/Reset Transaction Status"},
    {0x0901, "Get Product Type"},
    {0x0902, "Get Processor Type"},
    {0x0903, "Get Main Firmware Version"},
    {0x0914, "Get Hardware Information"},
    {0x0920, "Get Module Version Information"},
    {0x1201, "Get Serial Number"},
    {0x1801, "Ping"},
    {0x2506, "Get Date/Time"},
    {0x2900, "Get Version Protocol 2"},
    {0x2907, "Get Contact EMV L2 Kernel Version Detail"},
    {0x2917, "Get UID of MCU"},
    {0x6001, "Contact Retrieve Application Data"},
    {0x6002, "Contact Remove Application Data"},
    {0x6003, "Contact Set Application Data"},
    {0x6004, "Contact Retrieve Terminal Data"},
    {0x6005, "Contact Remove Terminal Data"},
    {0x6006, "Contact Set Terminal Data"},
    {0x6009, "Contact Remove CA Public Key"},
    {0x600A, "Contact Set CA Public Key"},
    {0x6010, "Contact Start Transaction"},
    {0x6011, "Contact Authenticate Transaction"},
    {0x6012, "Contact Complete Transaction"},
    {0x6014, "Contact Get Reader Status"},
    {0x6016, "Contact Set ICS Identification"},
    {0x6017, "Contact Get EMV L2 Kernel Link Type"},
    {0x6018, "Contact Set EMV L2 Kernel Link Type"},
    {0x6101, "Contact LCD Display Control (Reader -> Host)"},
    {0x6102, "Contact Get PIN Control (Reader -> Host)"},
    {0x6103, "Contact Get MSR Data Control (Reader -> Host)"},
    {0x6200, "Cancel PIN or Key Entry"},
    {0x6201, "Display Message and Get Encrypted PIN"},
    {0x6202, "Get Function Key"},
    {0x6203, "Display Message and Get Numeric"},
    {0x6204, "Display Message and Get Amount"},
    {0x6301, "Initiate Pinpad Symmetric Key Loading (VP5300 only)"},
    {0x6302, "Pinpad Passthrough Mode (VP5300 only)"},
    {0x6303, "Set Session Key"},
    {0x6306, "Generate MAC"},
    {0x7705, "Reboot Device"},
    {0x8102, "Get Key Slots"},
    {0x8104, "Get Key Info"},
    {0x810A, "Get Key Serial Number (KSN)"},
    {0x810B, "Get Key Serial Number (KSN)"},
    {0x810C, "Get Key Slots"},
    {0x9111, "Clear MSR White List"},
    {0xD003, "Set CA Public Key"},
    {0xD005, "Delete All CA Public Keys"},
    {0xD023, "Set CA Public Key"},
    {0xD025, "Delete All CA Public Keys"},
    {0xF002, "Get Battery Level"},
};
// 94 status texts
const stat_text_t stat_texts[] = {
    {0x00, false, "Success"},
    {0x01, false, "Incorrect header tag"},
    {0x02, false, "Unknown command"},
    {0x03, false, "Unknown sub-command"},
    {0x04, false, "CRC error in frame"},
    {0x05, false, "Incorrect parameter (invalid format)"},
    {0x06, false, "Parameter not supported"},
    {0x07, false, "Incorrect data format"},
    {0x08, false, "Timeout"},
    {0x0A, false, "Failed / NAK"},
    {0x0B, false, "Command not allowed"},
    {0x0C, false, "Sub-command not allowed"},
    {0x0D, false, "Command too large for device buffer"},
    {0x0E, false, "User interface event"},
    {0x0F, true, "Decryption Error"},
    {0x10, false, "(Bootloader) Need to clear firmware"},
    {0x11, false, "Communication type not supported (burst, etc)"},
    {0x12, false, "Secure interface is not functional or is in intermediate state"},
    {0x13, false, "Data field is not mod 8"},
    {0x14, false, "Pad 0x80 not found where expected"},
    {0x15, false, "Specified key type is invalid"},
    {0x16, true, "Busy – device, resource or system is busy"},
    {0x16, false, "Could not retreive key from the SAM (InitSecureComm)"},
    {0x17, false, "Hash code problem"},
    {0x18, false, "Could not store the key into the SAM (InstallKey)"},
    {0x19, false, "Frame is too large"},
    {0x1A, false, "Unit powered up in authentication state but POS must resend the InitSecureComm command"},
    {0x1B, false, "EEPROM may not be initialized because SecCommInterface does not make sense"},
    {0x1C, false, "Problem encodingg APDU"},
    {0x1D, false, "Tamper occurred"},
    {0x1E, false, "Card not removed"},
    {0x20, true, "Directory specified not found"},
    {0x21, false, "Length error in data returned from the SAM"},
    {0x22, true, "Transaction Declined"},
    {0x23, false, "Request online authorization"},
    {0x24, true, "OK – DesFire Raw Data being returned"},
    {0x25, true, "OK – ViVOComm Raw Data being returned"},
    {0x26, false, "Version Information Mismatch (ILM)"},
    {0x27, true, "File too big"},
    {0x28, true, "No space"},
    {0x29, false, "ILM languages not available for viewing (ILM)"},
    {0x2A, false, "Other language not supported (ILM)"},
    {0x2B, false, "Device is not ready state"},
    {0x2C, false, "Command Cancel Operation"},
    {0x2D, false, "Press Key Cancel Operation"},
    {0x2E, false, "Removal Detection is disabled"},
    {0x30, true, "Request Online Authorization"},
    {0x31, false, "Request online pin"},
    {0x32, true, "Request Signature"},
    {0x33, true, "Advice Required"},
    {0x34, true, "Reversal Required"},
    {0x35, true, "Advice and Reversal Required"},
    {0x36, true, "No Advice or Reversal Required (Declined)"},
    {0x37, true, "CVMApp RSA Key Sign Data Error Or Verify Signature Error"},
    {0x38, true, "CVMApp RSA Key Encrypt Data Error"},
    {0x39, true, "Reserved"},
    {0x3A, true, "Fallback from Contact (ICC) to Magstripe"},
    {0x3B, true, "Fallback from Contactless to Contact"},
    {0x3C, true, "Fallback from Contactless to Magstripe"},
    {0x3D, true, "Fallback from Contactless to Other Interface"},
    {0x41, false, "Unknown error from SAM"},
    {0x42, false, "Invalid data detected by SAM"},
    {0x43, false, "Incomplete data detected by SAM"},
    {0x45, false, "Invalid key hash algorithm"},
    {0x46, false, "Invalid key encryption algorithm"},
    {0x47, false, "Invalid modulus length"},
    {0x48, false, "Invalid exponent"},
    {0x49, false, "Key already exists"},
    {0x4A, false, "No space for new RID"},
    {0x4B, false, "Key not found"},
    {0x4C, false, "Crypto not responding"},
    {0x4D, false, "Crypto communications error"},
    {0x4E, false, "Key slots full for this RID (maximum number of keys for a RID has been installed)"},
    {0x4F, false, "All key slots are full (maximum number of keys have been installed)"},
    {0x50, true, "Key data is bad or corrupt"},
    {0x51, true, "Keys out of sync between contactless and contact interfaces"},
    {0x55, true, "Illegal duplicate data set"},
    {0x56, true, "Indication to fail the transaction to Pass Through Mode"},
    {0x57, true, "No payment transaction occurred. The response is loyalty only."},
    {0x58, true, "Contactless Data Exchange"},
    {0x59, true, "Request Authentication"},
    {0x60, false, "Data does not exist"},
    {0x61, false, "Out of storage space"},
    {0x62, false, "Write flash error"},
    {0x63, false, "OK and have next command"},
    {0x80, false, "Use another card"},
    {0x81, false, "Insert or swipe card"},
    {0x90, false, "Data encryption key does not exist"},
    {0x91, false, "Data encryption key KSN exhausted"},
    {0xA1, true, "No PAN data avaiable"},
    {0xA2, true, "Possible MSR track data issue"},
    {0xA3, false, "Card inserted on contactless transaction"},
    {0xA4, false, "Error code for card insertion before sending a transaction command"},
    {0xA5, false, "LCD control is rejected, due to LCD is not in working state"},
};
// 105 display messages
const neo_display_msg_t display_msgs[] = {
    {0x01, "AMOUNT:", 69, 0, static_cast<QD_result_t>(0), nullptr},
    {0x02, "AMOUNT OK?", 70, 0, static_cast<QD_result_t>(0), nullptr},
    {0x03, "APPROVED", 12, 0, static_cast<QD_result_t>(0), nullptr},
    {0x04, "CALL YOUR BANK", 5, 0, static_cast<QD_result_t>(0), nullptr},
    {0x05, "CANCEL OR ENTER", 95, 0, static_cast<QD_result_t>(0), nullptr},
    {0x06, "CARD ERROR", 47, 8, static_cast<QD_result_t>(0), nullptr},
    {0x07, "DECLINED", 63, 0, static_cast<QD_result_t>(0), nullptr},
    {0x08, "ENTER AMOUNT", 69, 0, static_cast<QD_result_t>(0), nullptr},
    {0x09, "PLEASE ENTER PIN", 80, 1, static_cast<QD_result_t>(0), nullptr},
    {0x0A, "INCORRECT PIN", 56, 0, static_cast<QD_result_t>(24), "Incorrect PIN"},
    {0x0B, "INSERT/SWIPE CARD", 136, 15, static_cast<QD_result_t>(0), nullptr},
    {0x0C, "CARD", 0, 0, static_cast<QD_result_t>(0), nullptr},
    {0x0D, "INSERT CARD", 138, 17, static_cast<QD_result_t>(0), nullptr},
    {0x0E, "USE CHIP READER", 135, 14, static_cast<QD_result_t>(30), "Chip card swiped"},
    {0x0F, "NOT ACCEPTED", 59, 8, static_cast<QD_result_t>(0), nullptr},
    {0x10, "GET PIN OK", 0, 0, static_cast<QD_result_t>(0), nullptr},
    {0x11, "PLEASE WAIT...", 50, 6, static_cast<QD_result_t>(0), nullptr},
    {0x12, "PROCESSING ERROR", 58, 0, static_cast<QD_result_t>(0), nullptr},
    {0x13, "USE MAGSTRIPE", 139, 18, static_cast<QD_result_t>(0), nullptr},
    {0x14, "TRY AGAIN", 60, 9, static_cast<QD_result_t>(0), nullptr},
    {0x15, "AUTHORIZING...", 128, 7, static_cast<QD_result_t>(0), nullptr},
    {0x16, "TRANSACTION ERROR", 58, 0, static_cast<QD_result_t>(0), nullptr},
    {0x17, "TERMINATED", 3, 0, static_cast<QD_result_t>(0), nullptr},
    {0x18, "ADVICE", 0, 0, static_cast<QD_result_t>(0), nullptr},
    {0x19, "TIMEOUT", 58, 0, static_cast<QD_result_t>(0), nullptr},
    {0x1A, "PROCESSING...", 128, 7, static_cast<QD_result_t>(0), nullptr},
    {0x1B, "PIN TRY LIMIT EX", 56, 0, static_cast<QD_result_t>(24), "Too many incorrect PINs"},
    {0x1C, "ISSUER AUTH FAIL", 63, 0, static_cast<QD_result_t>(0), nullptr},
    {0x1D, "CONTINUE PROCESS", 128, 7, static_cast<QD_result_t>(0), nullptr},
    {0x1E, "GET PIN ERROR", 56, 0, static_cast<QD_result_t>(24), "PIN error"},
    {0x1F, "GET PIN FAIL", 56, 0, static_cast<QD_result_t>(24), "PIN failure"},
    {0x20, "NO KEY GET PIN", 79, 1, static_cast<QD_result_t>(0), nullptr},
    {0x21, "CANCELED", 3, 0, static_cast<QD_result_t>(0), nullptr},
    {0x22, "LAST PIN TRY", 82, 1, static_cast<QD_result_t>(0), nullptr},
    {0x23, "WELCOME", 0, 0, static_cast<QD_result_t>(0), nullptr},
    {0x24, "AMOUNT OTHER", 19, 0, static_cast<QD_result_t>(0), nullptr},
    {0x25, "ENTER AMOUNT OTHER", 19, 0, static_cast<QD_result_t>(0), nullptr},
    {0x26, "CAPK HASH VALUE FAIL", 58, 0, static_cast<QD_result_t>(16), "Certificate error"},
    {0x27, "REMOVE CARD", 123, 2, static_cast<QD_result_t>(0), nullptr},
    {0x40, "TRY MSR AGAIN", 60, 9, static_cast<QD_result_t>(0), nullptr},
    {0x41, "LAST MSR TRY", 60, 18, static_cast<QD_result_t>(0), nullptr},
    {0x42, "TRY ICC AGAIN", 132, 11, static_cast<QD_result_t>(32), "Bad insert"},
    {0x43, "PLEASE REMOVE CARD", 123, 2, static_cast<QD_result_t>(0), nullptr},
    {0x44, "THANK YOU", 14, 0, static_cast<QD_result_t>(0), nullptr},
    {0x45, "NOT AUTHORIZED", 63, 0, static_cast<QD_result_t>(0), nullptr},
    {0x46, "TRANSACTION COMPLETED", 12, 0, static_cast<QD_result_t>(0), nullptr},
    {0x47, "FAIL", 63, 0, static_cast<QD_result_t>(0), nullptr},
    {0x48, "ERROR", 58, 0, static_cast<QD_result_t>(16), "Error"},
    {0x49, "STOP", 58, 0, static_cast<QD_result_t>(16), "Stop"},
    {0x4A, "SEE MOBILE PHONE", 119, 0, static_cast<QD_result_t>(0), nullptr},
    {0x4B, "PLEASE SIGN RECEIPT", 96, 0, static_cast<QD_result_t>(0), nullptr},
    {0x4C, "SIGNATURE REQUIRED", 96, 0, static_cast<QD_result_t>(0), nullptr},
    {0x4D, "NOT CONNECTED", 58, 0, static_cast<QD_result_t>(0), nullptr},
    {0x4E, "TOO MANY TAPS", 131, 10, static_cast<QD_result_t>(34), "Tap one card"},
    {0x4F, "FORM ERROR", 58, 0, static_cast<QD_result_t>(16), "Device error (bad forms)"},
    {0x50, "OFFLINE AMOUNT", 69, 0, static_cast<QD_result_t>(0), nullptr},
    {0x51, "BALANCE:", 69, 0, static_cast<QD_result_t>(0), nullptr},
    {0x52, "REFUND", 28, 0, static_cast<QD_result_t>(0), nullptr},
    {0x53, "SWIPE CARD", 139, 18, static_cast<QD_result_t>(0), nullptr},
    {0x54, "PRESENT CARD", 134, 13, static_cast<QD_result_t>(0), nullptr},
    {0x55, "PLEASE TAP OR SWIPE CARD", 137, 16, static_cast<QD_result_t>(0), nullptr},
    {0x56, "INSERT/PRESENT CARD", 135, 14, static_cast<QD_result_t>(0), nullptr},
    {0x57, "INSERT/PRESENT/SWIPE CARD", 134, 13, static_cast<QD_result_t>(0), nullptr},
    {0x58, "USE CHIP & PIN", 138, 17, static_cast<QD_result_t>(0), nullptr},
    {0x59, "TRY OTHER INTERFACE", 129, 8, static_cast<QD_result_t>(0), nullptr},
    {0x5A, "USE OTHER CARD", 5, 8, static_cast<QD_result_t>(0), nullptr},
    {0x5B, "PLEASE USE OTHER VISA CARD", 5, 0, static_cast<QD_result_t>(0), nullptr},
    {0x5C, "USE ALTERNATIVE PAYMENT METHOD", 5, 0, static_cast<QD_result_t>(0), nullptr},
    {0x5D, "NO CARD", 47, 9, static_cast<QD_result_t>(0), nullptr},
    {0x5E, "PRESENT ONE CARD ONLY", 8, 10, static_cast<QD_result_t>(34), "Tap one card"},
    {0x5F, "INTERNATIONAL CARD ONLY", 5, 8, static_cast<QD_result_t>(0), nullptr},
    {0x60, "SWIPE CARD AGAIN", 133, 18, static_cast<QD_result_t>(0), nullptr},
    {0x61, "LAST SWIPE CARD", 6, 18, static_cast<QD_result_t>(0), nullptr},
    {0x62, "INSERT CARD AGAIN", 132, 17, static_cast<QD_result_t>(0), nullptr},
    {0x63, "CARD BLOCKED", 5, 0, static_cast<QD_result_t>(0), nullptr},
    {0x64, "CORRECT PIN", 0, 0, static_cast<QD_result_t>(0), nullptr},
    {0x65, "ENTER PIN AGAIN", 81, 1, static_cast<QD_result_t>(0), nullptr},
    {0x66, "UNABLE TO ENTER PIN", 58, 0, static_cast<QD_result_t>(16), "Unable to enter PIN"},
    {0x67, "SELECT NEXT CANDIDATE", 94, 0, static_cast<QD_result_t>(0), nullptr},
    {0x68, "CARD READ OK REMOVE CARD", 123, 2, static_cast<QD_result_t>(0), nullptr},
    {0x69, "AVAILABLE:", 69, 0, static_cast<QD_result_t>(0), nullptr},
    {0x6A, "PLEASE WAIT", 50, 6, static_cast<QD_result_t>(0), nullptr},
    {0x6B, "INITIALIZING PLEASE WAIT...", 50, 6, static_cast<QD_result_t>(0), nullptr},
    {0x6C, "APPROVED, BAL:", 12, 0, static_cast<QD_result_t>(0), nullptr},
    {0x6D, "DECLINED, BAL:", 63, 0, static_cast<QD_result_t>(0), nullptr},
    {0x6E, "PIN REQUIRED", 80, 1, static_cast<QD_result_t>(0), nullptr},
    {0x6F, "PAYMENT TYPE NOT ACCEPTED", 5, 8, static_cast<QD_result_t>(0), nullptr},
    {0x70, "ONLINE APPROVED", 12, 0, static_cast<QD_result_t>(0), nullptr},
    {0x71, "ONLINE DECLINED", 63, 0, static_cast<QD_result_t>(0), nullptr},
    {0x72, "ONLINE FAIL OFFLINE DECLINED", 61, 0, static_cast<QD_result_t>(0), nullptr},
    {0x73, "BLACKLIST", 5, 8, static_cast<QD_result_t>(0), nullptr},
    {0x74, "CARD EXPIRED", 5, 8, static_cast<QD_result_t>(0), nullptr},
    {0x75, "ONLINE APPROVED BAL:", 12, 0, static_cast<QD_result_t>(0), nullptr},
    {0x76, "ONLINE DECLINED BAL:", 63, 0, static_cast<QD_result_t>(0), nullptr},
    {0x77, "ODA PERFORMED SDA SUCCESS", 12, 0, static_cast<QD_result_t>(0), nullptr},
    {0x78, "ODA PERFORMED FDDA SUCCESS", 12, 0, static_cast<QD_result_t>(0), nullptr},
    {0x79, "ODA PERFORMED SDA FAIL", 61, 0, static_cast<QD_result_t>(0), nullptr},
    {0x7A, "ODA PERFORMED FDDA FAIL", 61, 0, static_cast<QD_result_t>(0), nullptr},
    {0x7B, "ODA FAIL", 61, 0, static_cast<QD_result_t>(0), nullptr},
    {0x7C, "SEE PINPAD", 118, 0, static_cast<QD_result_t>(0), nullptr},
    {0x7D, "OFFLINE APPROVED", 12, 0, static_cast<QD_result_t>(0), nullptr},
    {0x7E, "OFFLINE DECLINED", 61, 0, static_cast<QD_result_t>(0), nullptr},
    {0x7F, "OFFLINE APPROVED BAL:", 12, 0, static_cast<QD_result_t>(0), nullptr},
    {0x80, "OFFLINE DECLINED BAL:", 61, 0, static_cast<QD_result_t>(0), nullptr},
    {0x81, "TRANS_MSG_NEW_TBL_LIMIT", 1, 0, static_cast<QD_result_t>(0), nullptr},
};
// 82 DFEE25 codes
const neo_emv_code_t emv_codes[] = {
    {0x0000, "APPROVED (offline)", static_cast<QD_result_t>(1), 0, nullptr},
    {0x0001, "DECLINED (offline)", static_cast<QD_result_t>(25), 0, "Declined offline by card"},
    {0x0002, "APPROVED", static_cast<QD_result_t>(1), 0, nullptr},
    {0x0003, "DECLINED", static_cast<QD_result_t>(18), 0, "Declined"},
    {0x0004, "GO ONLINE", static_cast<QD_result_t>(1), 0, nullptr},
    {0x0005, "CALL YOUR BANK", static_cast<QD_result_t>(18), 0, "Call your bank"},
    {0x0006, "NOT ACCEPTED", static_cast<QD_result_t>(29), 0, "Not accepted"},
    {0x0007, "MSR FALLBACK", static_cast<QD_result_t>(1), 0, nullptr},
    {0x0008, "TIME OUT", static_cast<QD_result_t>(21), 0, "Timeout"},
    {0x0009, "GO ONLINE (Contactless)", static_cast<QD_result_t>(1), 0, nullptr},
    {0x0010, "(start transaction success)", static_cast<QD_result_t>(1), 0, nullptr},
    {0x0011, "MSR Success", static_cast<QD_result_t>(1), 0, nullptr},
    {0x0012, "TERMINATE (TRANSACTION_CANCELED)", static_cast<QD_result_t>(12), 0, "Transaction canceled"},
    {0x007A, "CTLS TWO CARDS", static_cast<QD_result_t>(34), 10, "Multiple cards tapped"},
    {0x007D, "CTLS TERMINATE TRY ANOTHER", static_cast<QD_result_t>(33), 10, "Tap another card"},
    {0x007E, "CTLS TERMINATE", static_cast<QD_result_t>(33), 10, "Tap failure     "},
    {0x00FF, "UNABLE TO REACH HOST", static_cast<QD_result_t>(12), 0, "Unable to reach host"},
    {0x1001, "TERMINATE (FILE_ARG_INVALID)", static_cast<QD_result_t>(12), 0, "Invalid file argument"},
    {0x1002, "TERMINATE (FILE_OPEN_FAILED)", static_cast<QD_result_t>(16), 0, "File open failed"},
    {0x1003, "TERMINATE (FILE_OPERATION_FAILED)", static_cast<QD_result_t>(16), 0, "File operation failed"},
    {0x2001, "TERMINATE (MEMORY_NOT_ENOUGH)", static_cast<QD_result_t>(16), 0, "Not enough memory"},
    {0x3001, "TERMINATE (SMARTCARD_OK)", static_cast<QD_result_t>(12), 0, "Smartcard OK"},
    {0x3002, "TERMINATE (SMARTCARD_FAIL)", static_cast<QD_result_t>(32), 11, "Failure reading chip"},
    {0x3003, "TERMINATE (SMARTCARD_INIT_FAILED)", static_cast<QD_result_t>(12), 0, "Smartcard init failed"},
    {0x3004, "TERMINATE (FALLBACK_SITUATION)", static_cast<QD_result_t>(29), 0, "Fallback situation"},
    {0x3005, "TERMINATE (SMARTCARD_ABSENT)", static_cast<QD_result_t>(12), 0, "Smartcard absent"},
    {0x3006, "TERMINATE (SMARTCARD_TIMEOUT)", static_cast<QD_result_t>(21), 0, "Smartcard timeout"},
    {0x3007, "TERMINATE (MSR_CARD_ERROR)", static_cast<QD_result_t>(22), 12, "Bad swipe"},
    {0x3010, "FALLBACK TO MSR (SSL2_ICCMSR_DATA_FALLBACK)", static_cast<QD_result_t>(32), 8, "Fallback to swipe"},
    {0x3011, "FALLBACK TO MSR (SSL2_ICCMSR_DATA_SERVICE)", static_cast<QD_result_t>(32), 8, "Fallback to swipe"},
    {0x3012, "CHIP ERROR (SSL2_ICCMSR_CARD_ERROR)", static_cast<QD_result_t>(32), 8, "Chip error"},
    {0x3013, "TIMEOUT AFTER FALLBACK (SSL2_ICCMSR_TIMEOUT)", static_cast<QD_result_t>(21), 0, "Timeout after fallback"},
    {0x5001, "TERMINATE (PARSING_TAGS_FAILED)", static_cast<QD_result_t>(12), 0, "Tags parse failed"},
    {0x5002, "TERMINATE (CARD_DATA_ELEMENT_DUPLICATE)", static_cast<QD_result_t>(12), 0, "Duplicate card"},
    {0x5003, "TERMINATE (DATA_FORMAT_INCORRECT)", static_cast<QD_result_t>(12), 0, "Data format incorrect"},
    {0x5004, "NOT_ACCEPTED (APP_NO_TERM)", static_cast<QD_result_t>(29), 0, "No AID on terminal"},
    {0x5005, "NOT_ACCEPTED (APP_NO_MATCHING)", static_cast<QD_result_t>(29), 0, "Unsupported card (No matching AID)"},
    {0x5006, "TERMINATE (MANDATORY_OBJECT_MISSING)", static_cast<QD_result_t>(32), 0, "Missing manadatory object"},
    {0x5007, "TERMINATE (APP_SELECTION_RETRY)", static_cast<QD_result_t>(32), 0, "AID selection retry"},
    {0x5008, "TERMINATE (AMOUNT_ERROR_GET)", static_cast<QD_result_t>(16), 0, "Error getting amount"},
    {0x5009, "TERMINATE (CARD_REJECTED)", static_cast<QD_result_t>(29), 0, "Card rejected"},
    {0x5010, "TERMINATE (AIP_NOT_RECEIVED)", static_cast<QD_result_t>(32), 0, "AIP not received"},
    {0x5011, "TERMINATE (AFL_NOT_RECEIVED)", static_cast<QD_result_t>(32), 0, "AFL not received"},
    {0x5012, "TERMINATE (AFL_LEN_OUT_OF_RANGE)", static_cast<QD_result_t>(32), 0, "AFL too long"},
    {0x5013, "TERMINATE (SFI_OUT_OF_RANGE)", static_cast<QD_result_t>(32), 0, "SFI out of range"},
    {0x5014, "TERMINATE (AFL_INCORRECT)", static_cast<QD_result_t>(32), 0, "AFL incorrect"},
    {0x5015, "TERMINATE (EXP_DATE_INCORRECT)", static_cast<QD_result_t>(32), 0, "Incorrect expiration date"},
    {0x5016, "TERMINATE (EFF_DATE_INCORRECT)", static_cast<QD_result_t>(32), 0, "Incorrect effective date"},
    {0x5017, "TERMINATE (ISS_COD_TBL_OUT_OF_RANGE)", static_cast<QD_result_t>(32), 0, "ISS COD table out of range"},
    {0x5018, "TERMINATE (CRYPTOGRAM_TYPE_INCORRECT)", static_cast<QD_result_t>(32), 0, "Incorrect cryptogram type"},
    {0x5019, "TERMINATE (PSE_BY_CARD_NOT_SUPPORTED)", static_cast<QD_result_t>(29), 0, "Unsupported PSE"},
    {0x5020, "TERMINATE (USER_LANGUAGE_SELECTED)", static_cast<QD_result_t>(12), 0, "User language selected"},
    {0x5021, "NOT_ACCEPTED (SERVICE_NOT_ALLOWED)", static_cast<QD_result_t>(12), 0, "Service not allowed"},
    {0x5022, "TERMINATE (NO_TAG_FOUND)", static_cast<QD_result_t>(32), 0, "No tag found"},
    {0x5023, "TERMINATE (CARD_BLOCKED)", static_cast<QD_result_t>(28), 11, "Card blocked"},
    {0x5024, "TERMINATE (LEN_INCORRECT)", static_cast<QD_result_t>(12), 0, "Length incorrect"},
    {0x5025, "TERMINATE (CARD_COM_ERROR)", static_cast<QD_result_t>(26), 0, "Card removed early"},
    {0x5026, "TERMINATE (TSC_NOT_INCREASED)", static_cast<QD_result_t>(32), 0, "TSC not increased"},
    {0x5027, "TERMINATE (HASH_INCORRECT)", static_cast<QD_result_t>(32), 0, "Hash incorrect"},
    {0x5028, "TERMINATE (ARC_NOT_PRESENCED)", static_cast<QD_result_t>(32), 0, "No EMV ARC"},
    {0x5029, "TERMINATE (ARC_INVALID)", static_cast<QD_result_t>(32), 0, "Invalid EMV ARC"},
    {0x5030, "TERMINATE (COMM_NO_ONLINE)", static_cast<QD_result_t>(17), 0, "No online communication"},
    {0x5031, "TERMINATE (TRAN_TYPE_INCORRECT)", static_cast<QD_result_t>(12), 0, "Incorrect transaction type"},
    {0x5032, "TERMINATE (APP_NO_SUPPORT)", static_cast<QD_result_t>(29), 0, "AID is not supported"},
    {0x5033, "TERMINATE (APP_NOT_SELECT)", static_cast<QD_result_t>(32), 0, "AID not selected"},
    {0x5034, "TERMINATE (LANG_NOT_SELECT)", static_cast<QD_result_t>(12), 0, "Language not selected"},
    {0x5035, "TERMINATE (TERM_DATA_NOT_PRESENCED)", static_cast<QD_result_t>(16), 0, "No terminal data"},
    {0x5036, "TERMINATE (CARD_BLOCKED)", static_cast<QD_result_t>(28), 11, "Card blocked"},
    {0x6001, "TERMINATE (CVM_TYPE_UNKNOWN)", static_cast<QD_result_t>(12), 0, "CVM type unknown"},
    {0x6002, "TERMINATE (CVM_AIP_NOT_SUPPORTED)", static_cast<QD_result_t>(12), 0, "CVM AIP not supported"},
    {0x6003, "TERMINATE (CVM_TAG_8E_MISSING)", static_cast<QD_result_t>(32), 0, "Missing CVM tag 8E"},
    {0x6004, "TERMINATE (CVM_TAG_8E_FORMAT_ERROR)", static_cast<QD_result_t>(32), 0, "CVM tag 8E malformatted"},
    {0x6005, "TERMINATE (CVM_CODE_IS_NOT_SUPPORTED)", static_cast<QD_result_t>(12), 0, "Unsupported CVM code"},
    {0x6006, "TERMINATE (CVM_COND_CODE_IS_NOT_SUPPORTED)", static_cast<QD_result_t>(12), 0, "Unsupported CVM condition code"},
    {0x6007, "TERMINATE (CVM_NO_MORE)", static_cast<QD_result_t>(12), 0, "No more CVMs available"},
    {0x6008, "TERMINATE (PIN_BYPASSED_BEFORE)", static_cast<QD_result_t>(12), 0, "PIN already bypassed"},
    {0x7001, "PK BUFFER SIZE TOO BIG", static_cast<QD_result_t>(12), 0, "PK buffer size too big"},
    {0x7002, "PK FILE WRITE ERROR", static_cast<QD_result_t>(12), 0, "PK file write error"},
    {0x7003, "PK HASH ERROR", static_cast<QD_result_t>(12), 0, "PK hash error"},
    {0x8002, "CARD HOLDER CONFIRMATION NOT PRESENCED", static_cast<QD_result_t>(12), 0, "Missing cardholder confirmation"},
    {0x8003, "GET ONLINE PIN", static_cast<QD_result_t>(1), 0, nullptr},
    {0xFFFF, "(unknown code)", static_cast<QD_result_t>(12), 0, "Generic failure"},
};
// 44 DFEE02 codes
const neo_cless_code_t cless_codes[] = {
    {0x01, "Commands received in incorrect order", static_cast<QD_result_t>(5), 0},
    {0x02, "Insert card", static_cast<QD_result_t>(33), 17},
    {0x03, "Must specify transaction amount", static_cast<QD_result_t>(5), 0},
    {0x04, "Contactless not supported with this card", static_cast<QD_result_t>(29), 0},
    {0x05, "Needs insert", static_cast<QD_result_t>(33), 17},
    {0x06, "Needs swipe", static_cast<QD_result_t>(32), 18},
    {0x08, "Transaction timed out", static_cast<QD_result_t>(21), 0},
    {0x20, "Check RF State Code", static_cast<QD_result_t>(33), 0},
    {0x21, "Multiple cards detected", static_cast<QD_result_t>(34), 10},
    {0x22, "Amount exceeds contactless limit", static_cast<QD_result_t>(35), 0},
    {0x24, "Communication error with card", static_cast<QD_result_t>(33), 10},
    {0x25, "Card unsupported", static_cast<QD_result_t>(29), 0},
    {0x26, "Card expired", static_cast<QD_result_t>(27), 8},
    {0x27, "Card unsupported", static_cast<QD_result_t>(29), 0},
    {0x2C, "Transaction canceled", static_cast<QD_result_t>(19), 0},
    {0x2D, "Transaction canceled", static_cast<QD_result_t>(19), 0},
    {0x30, "Communication error with card", static_cast<QD_result_t>(33), 10},
    {0x40, "Unknown data element", static_cast<QD_result_t>(33), 0},
    {0x41, "Card missing required data", static_cast<QD_result_t>(33), 0},
    {0x42, "Transaction declined by card", static_cast<QD_result_t>(25), 0},
    {0x44, "Could not authenticate card", static_cast<QD_result_t>(33), 0},
    {0x50, "Missing CAPK", static_cast<QD_result_t>(33), 0},
    {0x51, "Key matching failure", static_cast<QD_result_t>(33), 0},
    {0x52, "Data authentication failed", static_cast<QD_result_t>(33), 0},
    {0x53, "Missing ICC public key", static_cast<QD_result_t>(33), 0},
    {0x54, "Authentication failed on card", static_cast<QD_result_t>(33), 0},
    {0x55, "Device misconfigured (processing restriction failure)", static_cast<QD_result_t>(33), 0},
    {0x56, "Device misconfigured (TRM failure)", static_cast<QD_result_t>(33), 0},
    {0x57, "Device misconfigured (CVM failure)", static_cast<QD_result_t>(33), 0},
    {0x58, "Device misconfigured (TAA failure)", static_cast<QD_result_t>(33), 0},
    {0x59, "Card expired", static_cast<QD_result_t>(27), 8},
    {0x5A, "CVM failure (Interac)", static_cast<QD_result_t>(33), 0},
    {0x61, "Log not found", static_cast<QD_result_t>(33), 0},
    {0x62, "Generic device error", static_cast<QD_result_t>(33), 0},
    {0x63, "Data element error", static_cast<QD_result_t>(33), 0},
    {0x73, "Torn transaction log (possible system time error)", static_cast<QD_result_t>(33), 0},
    {0x80, "Missing merchant", static_cast<QD_result_t>(33), 0},
    {0x81, "TLV parse failure", static_cast<QD_result_t>(33), 0},
    {0x82, "Missing merchant data", static_cast<QD_result_t>(33), 0},
    {0x83, "System memory error", static_cast<QD_result_t>(33), 0},
    {0x84, "Application skip error", static_cast<QD_result_t>(33), 0},
    {0x85, "Application version error", static_cast<QD_result_t>(33), 0},
    {0x88, "Long-Term Private Key needs loading", static_cast<QD_result_t>(33), 0},
    {0x00, "Unknown error", static_cast<QD_result_t>(33), 0},
};
// 27 RF states
const rf_state_t rf_states[] = {
    {0x00, "None", "RF State Code not available"},
    {0x01, "PPSE", "Error occurred during PPSE command"},
    {0x02, "SELECT", "Error occurred during SELECT command"},
    {0x03, "GPO", "Error occurred during GET PROCESSING OPTIONS command"},
    {0x04, "READ RECORD", "Error occurred during READ RECORD command"},
    {0x05, "GEN AC", "Error occurred during GEN AC command"},
    {0x06, "CCC", "Error occurred during CCC command"},
    {0x07, "IA", "Error occurred during IA command"},
    {0x08, "SDA", "Error occurred during SDA processing"},
    {0x09, "DDA", "Error occurred during DDA processing"},
    {0x0A, "CDA", "Error occurred during CDA processing"},
    {0x0B, "TAA", "Error occurred during TAA processing"},
    {0x0C, "UPDATE RECORD", "Error occurred during UPDATE RECORD command"},
    {0x0E, "NEGOTIATE", "Error occurred during a Smart Tap transaction"},
    {0x10, "GET DATA (Ticket)", "Error occurred during GET DATA command to retrieve the ticket"},
    {0x11, "GET DATA (Ticketing Prof)", "Error occurred during GET DATA command to retrieve the ticketing profile"},
    {0x12, "GET DATA (Balance)", "Error occurred during GET DATA command to retrieve the balance"},
    {0x13, "GET DATA (All)", "Error occurred during GET DATA command to retrieve all data"},
    {0x20, "PUT DATA (Ticket)", "Error occurred during PUT DATA command to retrieve the ticket"},
    {0x21, "CARD READ COMPLETE", "Reader-card command response status"},
    {0x22, "PROCESSING RESTRICTION", "Reader-card command response status"},
    {0x23, "OFFLINE DATA AUTHENTICATE", "Reader-card command response status"},
    {0x24, "CARDHOLDER VERIFICATION", "Reader-card command response status"},
    {0x25, "ONLINE PROCESSING", "Reader-card command response status"},
    {0x26, "COMPLETION", "Reader-card command response status"},
    {0x30, "OSE", "Error occurred during OSE command"},
    {0xFF, "Unknown", "Unknown"},
};
// 90 card status texts
const card_status_t card_statuses[] = {
    {0x62, 0x81, "Data may be corrupted"},
    {0x62, 0xA4, "Card locked"},
    {0x62, 0xF7, "Cardholder locked"},
    {0x63, 0x82, "Card key not supported"},
    {0x63, 0x83, "Reader key not supported"},
    {0x63, 0x84, "Plaintext transmission not supported"},
    {0x63, 0x85, "Secured transmission not supported"},
    {0x63, 0x88, "Key number not valid"},
    {0x63, 0x89, "Key length is not correct"},
    {0x63, 0xC0, "Verify fail, no tries left"},
    {0x63, 0xC1, "Verify fail, 1 try left"},
    {0x63, 0xC2, "Verify fail, 2 tries left"},
    {0x63, 0xC3, "Verify fail, 3 tries left"},
    {0x64, 0x01, "Command timeout"},
    {0x65, 0x01, "Write error, memory failure"},
    {0x66, 0x01, "Timeout while receiving"},
    {0x69, 0x82, "Security condition not satisfied"},
    {0x69, 0x83, "Authentication method blocked"},
    {0x69, 0x85, "Conditions of use not satisfied"},
    {0x69, 0x86, "Command not allowed"},
    {0x69, 0xF0, "Permission Denied"},
    {0x69, 0xF1, "Permission Denied – Missing Privilege"},
    {0x6A, 0x80, "The parameters in the data field are incorrect"},
    {0x6A, 0x81, "Function not supported"},
    {0x6A, 0x82, "File not found"},
    {0x6A, 0x88, "Referenced data not found"},
    {0x6A, 0x89, "File already exists"},
    {0x6E, 0x00, "Class not supported"},
    {0x6F, 0x00, "Command aborted"},
    {0x6F, 0xFF, "Card dead"},
    {0x90, 0x04, "PIN not succesfully verified, 3 or more PIN tries left"},
    {0x90, 0x80, "Unblock Try Counter has reached zero"},
    {0x91, 0x02, "Transaction number reached its limit"},
    {0x91, 0x0E, "NV-Memory to complete command"},
    {0x91, 0x40, "Invalid key number specified"},
    {0x91, 0x7E, "Length of command string invalid"},
    {0x91, 0x9E, "Value of the parameter invalid"},
    {0x91, 0xA0, "Requested AID not present on PICC"},
    {0x91, 0xAE, "Authentication status does not allow the requested command"},
    {0x91, 0xBE, "Out of boundary"},
    {0x91, 0xCA, "Previous Command was not fully completed"},
    {0x91, 0xCD, "PICC was disabled by an unrecoverable error"},
    {0x91, 0xCE, "Number of Applications limited to 28"},
    {0x91, 0xDE, "File or application already exists"},
    {0x91, 0xEE, "Could not complete NV-write operation due to loss of power"},
    {0x91, 0xF0, "Specified file number does not exist"},
    {0x91, 0xF1, "Unrecoverable error within file"},
    {0x92, 0x10, "Insufficient memory. No more storage available"},
    {0x93, 0x03, "Application is permanently locked"},
    {0x94, 0x01, "Candidate currency code does not match purse currency"},
    {0x94, 0x02, "Candidate amount too high"},
    {0x94, 0x03, "Candidate amount too low"},
    {0x94, 0x07, "Bad currency : purse engine has no slot with R3bc currency"},
    {0x94, 0x08, "R3bc currency not supported in purse engine"},
    {0x97, 0x00, "PIN blocked and Unblock Try Counter is 1 or 2"},
    {0x97, 0x02, "Main keys are blocked"},
    {0x97, 0x04, "PIN not succesfully verified, 3 or more PIN tries left"},
    {0x97, 0x85, "Limit exceeded – C-MAC key"},
    {0x97, 0x86, "SM error – Limit exceeded – R-MAC key"},
    {0x97, 0x87, "Limit exceeded – sequence counter"},
    {0x97, 0x88, "Limit exceeded – R-MAC length"},
    {0x98, 0x02, "No PIN defined"},
    {0x98, 0x04, "Access conditions not satisfied, authentication failed"},
    {0x98, 0x35, "ASK RANDOM or GIVE RANDOM not executed"},
    {0x98, 0x40, "PIN verification not successful"},
    {0x99, 0x00, "1 PIN try left"},
    {0x99, 0x04, "PIN not succesfully verified, 1 PIN try left"},
    {0x99, 0x87, "PIN is not installed"},
    {0x9A, 0x00, "2 PIN try left"},
    {0x9A, 0x04, "PIN not succesfully verified, 2 PIN try left"},
    {0x9A, 0x71, "Wrong parameter value – Double agent AID"},
    {0x9A, 0x72, "Wrong parameter value – Double agent Type"},
    {0x9D, 0x05, "Incorrect certificate type"},
    {0x9D, 0x10, "Insufficient memory to load application"},
    {0x9D, 0x11, "Invalid AID"},
    {0x9D, 0x12, "Duplicate AID"},
    {0x9D, 0x13, "Application previously loaded"},
    {0x9D, 0x14, "Application history list full"},
    {0x9D, 0x15, "Application not open"},
    {0x9D, 0x19, "Invalid certificate"},
    {0x9D, 0x1A, "Invalid signature"},
    {0x9D, 0x1E, "Application signature does not exist"},
    {0x9D, 0x20, "Application not loaded"},
    {0x9D, 0x60, "MAC verification failed"},
    {0x9D, 0x63, "Crypto functions not available"},
    {0x9D, 0x64, "No application loaded"},
    {0x9E, 0x00, "PIN not installed"},
    {0x9E, 0x04, "PIN not succesfully verified, PIN not installed"},
    {0x9F, 0x00, "PIN blocked and Unblock Try Counter is 3"},
    {0x9F, 0x04, "PIN not succesfully verified, PIN blocked and Unblock Try Counter is 3"},
};

// No code appears twice, so the order of the rows does not affect the search. A new product that
// shares its first two bytes with another needs a different third byte, because the first match
// wins.
const product_t products[] = {
    {{0x42, 0x37, 0x00}, 0, "ViVOpay 5000"},      {{0x43, 0x33, 0x00}, 0, "ViVOpay 4500"},
    {{0x43, 0x35, 0x00}, 0, "ViVOpay Vend"},      {{0x43, 0x36, 0x00}, 0, "Vendi"},
    {{0x43, 0x37, 0x00}, 0, "ViVOpay Kiosk1"},    {{0x43, 0x38, 0x00}, 0, "Kiosk2"},
    {{0x43, 0x39, 0x00}, 0, "Kiosk3"},            {{0x45, 0x31, 0x00}, 0, "Kiosk(1.2)"},
    {{0x55, 0x31, 0x00}, 0, "UniPay 1.5"},        {{0x55, 0x33, 0x00}, 0, "UniPay III"},
    {{0x55, 0x33, 0x31}, NEO_MODEL_VP3300OEM, "VP3300 OEM"},
    {{0x55, 0x33, 0x32}, 0, "VP3300E"},           {{0x55, 0x33, 0x33}, 0, "VP3300C"},
    {{0x55, 0x33, 0x34}, NEO_MODEL_VP3300BT, "VP3300 BT"},
    {{0x56, 0x41, 0x00}, 0, "VP3320"},            {{0x56, 0x31, 0x00}, 0, "VP3600"},
    {{0x56, 0x31, 0x01}, 0, "VP3600 CPR"},        {{0x56, 0x32, 0x00}, 0, "VP5200"},
    {{0x56, 0x33, 0x00}, NEO_MODEL_VP5300, "VP5300"},
    {{0x56, 0x33, 0x01}, 0, "VP5300M"},
    {{0x56, 0x34, 0x00}, NEO_MODEL_VP6300, "VP6300"},
    {{0x56, 0x34, 0x01}, 0, "VP6300 USAT"},       {{0x56, 0x34, 0x02}, 0, "VP6300 USAT-S"},
    {{0x56, 0x35, 0x00}, NEO_MODEL_VP6800, "VP6800"},
    {{0x56, 0x36, 0x00}, NEO_MODEL_VP8300, "VP8300"},
    {{0x56, 0x37, 0x00}, 0, "VP8310"},
    {{0x56, 0x38, 0x00}, NEO_MODEL_VP8800, "VP8800"},
    {{0x56, 0x39, 0x00}, 0, "VP8810"},            {{0x56, 0x40, 0x00}, 0, "VP9000"},
    {{0x56, 0x53, 0x00}, NEO_MODEL_VP3350BT, "VP3350BT"},
    {{0x44, 0x30, 0x00}, 0, "QX120"},             {{0x44, 0x31, 0x00}, 0, "Mx8Series"},
    {{0x44, 0x32, 0x00}, 0, "NETs"},              {{0x44, 0x33, 0x00}, 0, "Magtek"},
    {{0x44, 0x35, 0x00}, 0, "ICP"},
};
// clang-format on

template <class T, size_t N> constexpr size_t count_of(const T (&)[N]) {
    // The parameter is a reference to an array, so the compiler deduces N from the table itself.
    // Passing a plain pointer does not compile, which rules out the wrong size that a sizeof
    // division would give for one.
    return N;
}

// Splits a dotted version into its numbers; a part that is not a number
// reads as its leading digits (none: 0).
std::vector<unsigned long> version_parts(const char *text) {
    std::vector<unsigned long> out;
    const char *p = text;
    // Empty text gives an empty list. Text that ends in a dot stops here too, without an extra
    // zero part: "1." gives just 1.
    while (*p != '\0') {
        char *end = nullptr;
        // Base 10 is given explicitly because parts may start with zeros: "064" must read as 64,
        // whereas base 0 would take it as octal. An empty part reads as 0, so "1..5" becomes 1, 0,
        // 5.
        out.push_back(std::strtoul(p, &end, 10));
        // The search for the dot starts at the part itself, not where the number ended, so
        // characters after the digits are skipped along with it: "12b.7" becomes 12, 7.
        const char *dot = std::strchr(p, '.');
        if (dot == nullptr) {
            break;
        }
        // Continues just after the dot. Each round moves forward by at least one character, so the
        // loop ends for any terminated text.
        p = dot + 1;
    }
    return out;
}

} // namespace

extern "C" {

// Gives the printable name for a model number. The result is a string literal, valid for the whole
// run, and never null.
const char *neo_model_to_string(uint32_t model) {
    // The position in this list is the model number: entry 1 is "VP5300" and entry 11 "VP8800".
    // The list must stay in step with the NEO_MODEL values and with the protocol list in
    // neo_model_to_protocol, so a new model goes into both at the same position.
    static const char *const names[] = {"Unknown",  "VP5300",    "VP6300",   "VP6800", "Kiosk IV", "VP3300",
                                        "VP3300BT", "VP3300OEM", "VP3350BT", "VP3600", "VP8300",   "VP8800"};
    // The bound comes from the list itself. With twelve entries, 11 is the last valid number, and
    // 12 or more falls back to the same text as model 0.
    return model < count_of(names) ? names[model] : "Unknown";
}

// Names a protocol for display. NEO_PROTO_NONE has no case of its own and ends in the default, as
// does any value outside the four named here.
const char *neo_protocol_to_string(uint32_t protocol) {
    switch (protocol) {
    case NEO_PROTO_NEO1:
        return "NEO1";
    case NEO_PROTO_NEO2:
        return "NEO2";
    case NEO_PROTO_AR3:
        return "AR3";
    case NEO_PROTO_NGA:
        return "NGA";
    default:
        return "Unknown";
    }
}

// Chooses the protocol from the model alone, without asking the reader. Model 0 and numbers past
// the end both give NEO_PROTO_NONE, so callers have one value to test for a reader that is not
// recognized.
uint32_t neo_model_to_protocol(uint32_t model) {
    // Indexed by model number like the list in neo_model_to_string. Number 8 is VP3350BT there and
    // NEO2 here; number 10 is VP8300 and NEO1. An entry put in the middle of only one list would
    // give every later model the wrong protocol or name.
    static const uint32_t protos[] = {NEO_PROTO_NONE, NEO_PROTO_NEO2, NEO_PROTO_NEO2, NEO_PROTO_NEO2,
                                      NEO_PROTO_NEO1, NEO_PROTO_NEO1, NEO_PROTO_NEO1, NEO_PROTO_NEO1,
                                      NEO_PROTO_NEO2, NEO_PROTO_NEO2, NEO_PROTO_NEO1, NEO_PROTO_AR3};
    // The comparison is unsigned, so a single upper bound is enough to keep the index inside the
    // list.
    return model < count_of(protos) ? protos[model] : NEO_PROTO_NONE;
}

// Looks for the complete 16-bit value and does not fall back to the command alone. 0x6010 gives
// "Contact Start Transaction", but an unlisted sub-command such as 0x60FF does not fall back to
// the row for 0x0060.
const char *neo_cmd_to_string(uint16_t cmd) {
    for (const cmd_name_t &c : cmd_names) {
        if (c.code == cmd) {
            return c.name;
        }
    }
    // A fixed text instead of null, so the result can go straight into a format string.
    return "<unknown>";
}

// The table is private to this file, so its size is offered through a function. It is taken from
// the array and follows when rows are added or removed.
size_t neo_cmd_count(void) {
    return count_of(cmd_names);
}

// Turns a reply status into text. The command matters because one command uses its frames
// differently, and the handle matters because some statuses have a meaning only under the AR3
// protocol.
const char *neo_stat_to_string(QD_t *h, uint8_t cmd, uint8_t status) {
    neo_data_t *d = neo_data(h);
    // The protocol comes from the driver data, and without that data the AR3-only rows cannot be
    // judged. The answer is then "Unknown", which differs from the text for a status that was
    // looked up and not found.
    if (d == nullptr) {
        return "Unknown";
    }
    // Command 0x61 frames are display requests from the reader, not replies, so their status byte
    // is not looked up. This has to come before the loop, or a byte of 0x08 would be reported as a
    // timeout.
    if (cmd == 0x61) {
        return "Reader -> Host display control";
    }
    for (const stat_text_t &s : stat_texts) {
        // Both conditions must hold for a row to count. For status 0x16 an AR3 reader stops at the
        // first of the two rows and gets the busy text; any other reader skips that row and gets
        // the next one, about the SAM key.
        if (s.code == status && (!s.ar3_only || d->protocol == NEO_PROTO_AR3)) {
            return s.text;
        }
    }
    // Reached for codes without a row and also for codes whose only row is for AR3 while the
    // reader speaks another protocol.
    return "Unrecognized error code";
}

// Counts table rows, not distinct codes: the two rows for status 0x16 are both included.
size_t neo_stat_count(void) {
    return count_of(stat_texts);
}

// Maps a reply status to a framework result. It takes no handle, so unlike the status text the
// result does not depend on the protocol: a given command and status pair has the same result on
// every reader.
QD_result_t neo_stat_to_result(uint8_t cmd, uint8_t status) {
    // A display request from the reader is not a failed command, so it succeeds whatever its
    // status byte holds. It must be tested before the switch, which would otherwise turn some of
    // those bytes into errors.
    if (cmd == 0x61) {
        return QD_RESULT_SUCCESS;
    }
    // Status 0x20 is a device error only for command 0xD0. For any other command it reaches the
    // default below, lies outside the range tested there, and becomes a generic failure.
    if (cmd == 0xD0 && status == 0x20) {
        return QD_RESULT_DEVICE_ERROR;
    }
    switch (status) {
    case 0x00:
    // Besides plain success, these statuses mean that the transaction goes on: online
    // authorization is requested (0x23), an online PIN is requested (0x31), or another command
    // follows (0x63). Treating them as failures would stop a transaction that is still running.
    case 0x23:
    case 0x31:
    case 0x63:
        return QD_RESULT_SUCCESS;
    case 0x08:
        return QD_RESULT_TIMEOUT;
    // These statuses concern the reader or its link, not the card: a NAK, a command too large for
    // the buffer, an unsupported communication type, a secure interface that is not working, and a
    // missing or exhausted data encryption key.
    case 0x0A:
    case 0x0D:
    case 0x11:
    case 0x12:
    case 0x90:
    case 0x91:
        return QD_RESULT_DEVICE_ERROR;
    case 0x80:
        return QD_RESULT_UNSUPPORTEDCARD;
    // The reader asks for an insert or a swipe instead, so the result is a contactless failure
    // rather than an unsupported card as for 0x80.
    case 0x81:
        return QD_RESULT_FAILURE_CLESS;
    default:
        // The range 0x16 to 0x1B is inclusive at both ends. 0x17 is a device error, while 0x15 and
        // 0x1C are generic failures, as is any status that has no case above.
        return status >= 0x16 && status <= 0x1B ? QD_RESULT_DEVICE_ERROR : QD_RESULT_GENERICFAIL;
    }
}

// Finds the row for a message number sent by the reader. The row stays owned by the table and
// holds for the whole run, so callers may keep the pointer but must not free it.
const neo_display_msg_t *neo_display_msg_find(uint8_t code) {
    for (const neo_display_msg_t &m : display_msgs) {
        if (m.code == code) {
            return &m;
        }
    }
    // There is no catch-all row in this table, so callers must test for null. The numbers have a
    // gap: 0x28 to 0x3F are not listed and end up here.
    return nullptr;
}

// The number of rows is not the highest message number, because the numbering starts at 0x01 and
// has a gap. It cannot be used as a bound for valid codes.
size_t neo_display_msg_count(void) {
    return count_of(display_msgs);
}

// Looks up the product by its exact three bytes and fills both outputs together. The outputs are
// written without a null test, so both pointers must be valid, and code must point to at least
// three readable bytes.
bool neo_product_find(const uint8_t code[3], uint32_t *model, const char **name) {
    for (const product_t &p : products) {
        // All three bytes are compared as binary data, because a string comparison would stop at a
        // zero byte. 56 34 00 and 56 34 01 are thus told apart, as "VP6300" and "VP6300 USAT".
        if (std::memcmp(p.code, code, 3) == 0) {
            *model = p.model;
            *name = p.name;
            return true;
        }
    }
    // On a miss neither output has been touched, so a caller that reads them regardless of the
    // return value must set them beforehand.
    return false;
}

// Gives the lowest firmware version accepted for a model, in the form neo_firmware_ok takes as its
// second argument. The two are meant to be chained, and null is a valid value to pass between
// them.
const char *neo_min_firmware(uint32_t model) {
    switch (model) {
    case NEO_MODEL_VP3300BT:
    case NEO_MODEL_VP3300OEM:
    case NEO_MODEL_VP8300:
        return "1.01.184";
    case NEO_MODEL_VP3350BT:
        return "1.00.115.2241";
    case NEO_MODEL_VP5300:
        return "1.00.064.0338";
    default:
        // Null means that no minimum is set for the model, not that the model is wrong. A known
        // model such as VP6300 ends here just like an unknown number, and neo_firmware_ok then
        // accepts any version.
        return nullptr;
    }
}

bool neo_firmware_ok(const char *installed, const char *minimum) {
    // Returning here also means that installed is not read when there is no minimum. In the other
    // case it must not be null, because the search for the dot reads it.
    if (minimum == nullptr) {
        return true;
    }
    // The installed number starts at the digits just before the first '.'.
    const char *dot = std::strchr(installed, '.');
    // Without any dot the whole text is parsed from its start. A text that begins with letters
    // then reads as a single 0, which is below every minimum that starts with 1.
    const char *start = installed;
    if (dot != nullptr) {
        start = dot;
        // Steps back over the digits before the first dot. In "VP3300 V1.01.184" that dot follows
        // the 1, the V stops the walk, and parsing starts at "1.01.184"; the digits of the product
        // name are not reached. The test against installed comes first, so the byte before the
        // text is never read.
        while (start > installed && start[-1] >= '0' && start[-1] <= '9') {
            --start;
        }
    }
    std::vector<unsigned long> have = version_parts(start), want = version_parts(minimum);
    // Stops at the end of the shorter list, so parts that only one version has are not compared.
    for (size_t i = 0; i < have.size() && i < want.size(); ++i) {
        if (have[i] != want[i]) {
            // The first difference decides, and later parts no longer count. An installed 1.01.180
            // against 1.01.184 is equal in two parts, then 180 is below 184 and the answer is
            // false. 1.02.000 passes at the second part despite its lower third one.
            return have[i] > want[i];
        }
    }
    // No shared part differed. An exact match therefore counts as new enough, which makes the
    // minimum itself an accepted version.
    return true;
}

// Finds the row for a DFEE25 code. It expects the value as emv_check prepares it, with the two low
// bits of the high byte already cleared; codes such as 0x3002 or 0x5009 have those bits clear in
// the table as well.
const neo_emv_code_t *neo_emv_code_find(uint16_t code) {
    for (const neo_emv_code_t &c : emv_codes) {
        if (c.code == code) {
            return &c;
        }
    }
    // Relies on the catch-all row, code 0xFFFF, being the last one. A row added after it would
    // become the answer for every unlisted code. Callers use the result without a null test.
    // 0x500A, for instance, has no row, because the list goes from 0x5009 to 0x5010, and so reads
    // as "Generic failure".
    return &emv_codes[count_of(emv_codes) - 1];
}

// Includes the catch-all row, so it is one more than the number of specific codes in the table.
size_t neo_emv_code_count(void) {
    return count_of(emv_codes);
}

// Finds the row for the first byte of a contactless error tag. The row gives the operation result
// and, where it is not zero, an EMV status to report; cless_check reads both from it without a
// null test.
const neo_cless_code_t *neo_cless_code_find(uint8_t code) {
    for (const neo_cless_code_t &c : cless_codes) {
        if (c.code == code) {
            return &c;
        }
    }
    // The last row has code 0x00 and serves two purposes: it matches 0x00 itself and answers for
    // codes without a row. Code 0x07 is not listed and gets "Unknown error". New rows have to go
    // before it.
    return &cless_codes[count_of(cless_codes) - 1];
}

// Also counts the final "Unknown error" row, which is both the entry for code 0x00 and the
// fallback.
size_t neo_cless_code_count(void) {
    return count_of(cless_codes);
}

// Gives the name and description of the card exchange step that a failure was reported for. Both
// outputs are always set, to literals that need no freeing, so the caller can log them directly;
// both pointers must be valid.
void neo_rf_state(uint8_t code, const char **name, const char **desc) {
    // Starts from the catch-all row, so a search without a match needs no separate branch. Code
    // 0x0D has no row and keeps "Unknown" for both texts. This depends on the 0xFF row staying
    // last.
    const rf_state_t *row = &rf_states[count_of(rf_states) - 1];
    for (const rf_state_t &r : rf_states) {
        if (r.code == code) {
            row = &r;
            // Stops at the first match; without it the search would only go on through rows that
            // cannot match, since no code is listed twice.
            break;
        }
    }
    *name = row->name;
    *desc = row->desc;
}

// Explains the two status bytes a card returned. It covers errors and special cases only: the
// plain success pair 90 00 has no row, and cless_check sorts out the successful values before it
// calls.
const char *neo_card_status_text(uint8_t sw1, uint8_t sw2) {
    for (const card_status_t &c : card_statuses) {
        // Both bytes must match, because the second one changes the meaning: 6A 82 is "File not
        // found", while 6A 81 is "Function not supported".
        if (c.sw1 == sw1 && c.sw2 == sw2) {
            return c.text;
        }
    }
    // Null means that there is no text for the pair, and the caller has to supply its own.
    // cless_check then keeps its general "Tap failure" message.
    return nullptr;
}

} // extern "C"
