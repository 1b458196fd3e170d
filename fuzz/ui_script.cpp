// UI scripts (--ui FILE): a fuzzed script is refused with a ScriptError or
// read into actions that hold what their lines say: an id within 0..65535,
// a known answer, a path that is not empty; a quoted text
// written back with the transcript's quoting reads back the same; and the
// pattern match agrees with a plain recursive matcher.
#include <string>

#include "fuzz_module.h"
#include "ui/script.h"
#include "ui/transcript.h"

namespace {

bool reference_match(std::u16string_view g, std::u16string_view t) {
    if (g.empty()) return t.empty();
    if (g[0] == u'*') {
        for (size_t k = 0; k <= t.size(); ++k)
            if (reference_match(g.substr(1), t.substr(k))) return true;
        return false;
    }
    if (t.empty()) return false;
    if (g[0] != u'?' && g[0] != t[0]) return false;
    return reference_match(g.substr(1), t.substr(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<sim::ui::ScriptAction> actions;
    try {
        actions = sim::ui::parse_script(text, "fuzz.ui");
    } catch (const sim::ui::ScriptError&) {
        return 0;
    }
    int last_line = 0;
    for (const sim::ui::ScriptAction& a : actions) {
        FUZZ_CHECK(a.line > last_line);
        last_line = a.line;
        switch (a.kind) {
        case sim::ui::ScriptAction::Press: FUZZ_CHECK(a.id >= 0 && a.id <= 0xFFFF); break;
        case sim::ui::ScriptAction::Answer:
            FUZZ_CHECK(std::string(sim::ui::answer_name(a.answer)) != "?");
            break;
        case sim::ui::ScriptAction::File: FUZZ_CHECK(a.cancel || !a.text.empty()); break;
        case sim::ui::ScriptAction::Wait:
            // "" is a pattern too: it waits for an empty text.
            FUZZ_CHECK(a.id >= 0 && a.id <= 0xFFFF);
            break;
        }
        if (!a.text.empty()) {
            std::u16string back;
            FUZZ_CHECK(sim::ui::unquote(sim::ui::quote(a.text), back));
            FUZZ_CHECK(back == a.text);
            // Short patterns against their own text and a text from the script.
            if (a.text.size() <= 12) {
                std::u16string subject = a.text.substr(0, a.text.size() / 2) + u"x";
                for (const std::u16string& t : {a.text, subject, std::u16string()})
                    FUZZ_CHECK(sim::ui::glob_match(a.text, t) == reference_match(a.text, t));
            }
        }
    }
    return 0;
}
