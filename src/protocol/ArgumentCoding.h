#pragma once
// Decoding of command arguments as the clients send them, and the encoding
// of names that the daemon sends back inside message lines.

namespace ArgumentCoding {

// Decodes text in place. protocol is the client's announced protocol
// version: 4 and later use percent escapes, older clients backslash escapes.
// utf8 tells whether code points of 128 and more may become UTF-8 (mkisofs
// accepts UTF-8 names); otherwise they become the byte itself or "_".
void decode(char* text, int protocol, bool utf8);

// Returns a new[] text in which every character outside "!".."~" and every
// "%" is written as %XX or %uXXXX (the inverse of the percent form).
char* encodeName(const char* text);

}  // namespace ArgumentCoding
