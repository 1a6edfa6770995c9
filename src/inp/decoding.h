// The text of an INP file as the reader walks it: the file's bytes decoded to
// UTF-8 and checked, so that no line the ERP wrote vanishes or changes on its
// way to a receipt.
//
// A UTF-8 byte order mark at the very start is dropped, and the file is then
// read as UTF-8 whatever FileEncoding says. Otherwise FileEncoding decides:
// Windows-1250 is decoded, anything else must be valid UTF-8 as it stands.
// Then no line may hold a control character (C0 or DEL) but tab and carriage
// return.
// The errors (N: the 0-based offset of the byte in the file as read, a byte
// order mark included; L: its 1-based line; C: the 1-based character in the
// line; bytes and characters in two upper-case hex digits):
//   not valid UTF-8 at byte N (line L); if the ERP writes Windows-1250, set FileEncoding=Windows-1250
//   byte 0x81 at byte N (line L) is no Windows-1250 character
//   line L: control character 0x00 at column C
// A file read as Windows-1250 that is valid UTF-8 with a character beyond
// ASCII is read all the same, with a warning: it may have been written in
// UTF-8 by an ERP set up otherwise.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "inp/inp_reader.h"

namespace tesmora::inp {

Result<std::string> decodeINPText(std::string_view bytes, const INPReadContext& ctx);

}  // namespace tesmora::inp
