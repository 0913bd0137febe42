// The update notice: hex-enciphered texts and the cutting of values out of the notice page.
#pragma once

#include <cstdint>

#include "platform/text/text.h"

namespace omb {

// Enciphered captions, deciphered under the empty key when the windows are made.
// "图文编辑器", the main window's title.
inline constexpr char kMainWindowCaptionCipher[] = "DC,37,A4,B3,08,7C,EB,6F,7C,53,";
// "精美插画", the caption of the button that opens the second window.
inline constexpr char kSecondWindowButtonCaptionCipher[] = "AF,20,A9,B7,0B,79,EC,6F,";

// Deciphers a text of two-digit hex bytes (commas between them are ignored) under the key.
// The caller's text loses its commas. Deciphering stops at the first zero byte it produces.
// Any input gives a result: a piece that is not a hex number still gives a byte (HexTextValue).
// Runs in time linear in the length of the text.
Text DecipherHexText(Text& enciphered, const Text& key);

// The value of a hex text: each byte, upper-cased (letters only, never the second byte of a
// double-byte character), counts its place in "0123456789ABCDEF" (0 to 15), any other byte -2.
// The empty text is 0; a long text keeps the low 32 bits.
std::int32_t HexTextValue(const Text& x);

// The text between the first startMarker found at or after from (below 1: from the beginning)
// and the next endMarker after it; empty when either is missing. "#引号" in a marker stands for a
// double quote. Without caseSensitive the ASCII letters of the markers match either case.
Text CutBetweenMarkers(const Text& x, const Text& startMarker, const Text& endMarker, std::int64_t from,
                       bool caseSensitive);

}  // namespace omb
