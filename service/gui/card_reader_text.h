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
 * typed them (Latin-1).  No Qt widgets here: the parser is a pure function.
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

/* The keys of text; never empty for a non-empty text. */
CardKeys parseKeyboardData(std::string_view text);

/* Wipes the values (they carry card data) and empties keys. */
void wipeCardKeys(CardKeys &keys);

} // namespace ordanel_gui

#endif
