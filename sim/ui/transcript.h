// The UI transcript: one line per event, in a stable form that tests and
// unattended callers read.
//
//   dialog 101 "Flashwright 2.4"     a dialog after WM_INITDIALOG, its caption then
//   text 1004 "Erasing Flash Sector at 00080000"
//   caption 101 "..."                the dialog's caption changed later
//   range 1003 0 39
//   pos 1003 12                      thinned; the last of a range never
//   box "ERROR" "Unexpected end of file!" 0x0 -> OK
//   open-file "\\" -> "\\nk.bin"     or -> cancel, -> refused "...", -> too-long "..."
//   press 1002                       a WM_COMMAND delivered for the user
//   end 102 0
//
// Texts are in double quotes with \" \\ \n \r \t escaped; other control
// characters as \xHH; everything else is UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace sim::ui {

std::string quote(std::u16string_view text);
// The reverse of quote() for a script's quoted argument; false if malformed.
bool unquote(std::string_view quoted, std::u16string& out);

}  // namespace sim::ui
