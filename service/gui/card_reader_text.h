/* Text typed by a keyboard-emulating card reader, turned into the card-data
 * keys a swipe hands to the service.
 *
 * Three reader output formats are known: the pipe-separated encrypted
 * format, the hex record (encrypted swipe or keyed block) and the
 * Base64 format with a "<E...>" frame.  Text in none of them is clear track
 * data and is kept whole under "trackdata".
 *
 * Keys (only those that apply): trackdata, e_trackdata, e_id, e_datafield,
 * e_datafieldfmt, expdate, street, zip.  Values are bytes as the reader
 * typed them (Latin-1).  No Qt widgets here: these are pure functions, and
 * the operator dialog's members of the same names store what they find into
 * its entered data.
 */
#ifndef ORDANEL_GUI_CARD_READER_TEXT_H
#define ORDANEL_GUI_CARD_READER_TEXT_H

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace ordanel_gui {

using CardKeys = std::map<std::string, std::string>;

/* n rounded up to a multiple of 8 (0 stays 0): the size of a block cipher's
 * output for n bytes of input. */
size_t padLength8(size_t n);

/* The keys of text: the first format that takes it (pipe, hex record,
 * "<E...>" frame), else the whole text as "trackdata"; never empty for a
 * non-empty text. */
CardKeys parseKeyboardData(std::string_view text);

/* One format each: true with its keys added to out when the text is in
 * that format; false otherwise, out unchanged. */
bool parseKBDIDTechPipe(std::string_view text, CardKeys &out);
/* The hex record: checks its header and length, then takes the swipe
 * (card type 0x80 or 0x00) or the keyed (0x85) branch. */
bool parseKBDIDTechHexEnc(std::string_view text, CardKeys &out);
bool parseKBDIDTechHexEncSwipe(std::string_view text, unsigned cardType, CardKeys &out);
bool parseKBDIDTechHexEncKeyed(std::string_view text, CardKeys &out);
bool parseKBDHeartland(std::string_view text, CardKeys &out);

/* Wipes the values (they carry card data) and empties keys. */
void wipeCardKeys(CardKeys &keys);

} // namespace ordanel_gui

#endif
