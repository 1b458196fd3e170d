// UI scripts (--ui FILE): one action a line, run in order, each waiting for
// its occasion.
//
//   press ID              WM_COMMAND with that id to the dialog on top, once it
//                         waits for input (or at once after a satisfied wait)
//   answer OK|CANCEL|YES|NO|ABORT|RETRY|IGNORE   the next message box; a button
//                         it does not have stops the run (exit code 3)
//   file PATH | file cancel                      the next file-open dialog
//   wait ID GLOB          until that control of the dialog on top has a text
//                         that matches GLOB (* any run, ? one character)
//
// PATH and GLOB are the rest of the line, or a double-quoted text with the
// transcript's escapes. Blank lines and lines starting with # are skipped.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim::ui {

struct ScriptAction {
    enum Kind { Press, Answer, File, Wait } kind = Press;
    int line = 0;         // 1-based line in the script
    std::string source;   // the line as written, for messages
    int id = 0;           // Press, Wait: control id
    int answer = 0;       // Answer: IDOK, IDCANCEL, IDYES, ...
    bool cancel = false;  // File: "file cancel"
    std::u16string text;  // File: path; Wait: glob
};

struct ScriptError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses a whole script; throws ScriptError naming the line for a bad one.
std::vector<ScriptAction> parse_script(std::string_view text, const std::string& name);

// Glob match: * matches any run of characters, ? any one character.
bool glob_match(std::u16string_view glob, std::u16string_view text);

// The name of a message-box result (IDOK -> "OK"), "?" for others.
const char* answer_name(int id);

}  // namespace sim::ui
