// The dialog template reader over fuzzed bytes: a template is read whole
// from inside the given bytes or refused; what was read, written out again
// in the standard form, reads back to the same values (so nothing was taken
// from past the end, and every field landed where the form puts it).
#include "ui/dialog_template.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_module.h"

namespace {

using sim::ui::DialogItem;
using sim::ui::DialogTemplate;

struct Writer {
    std::vector<unsigned char> b;
    void u16(WORD v) {
        b.push_back(static_cast<unsigned char>(v));
        b.push_back(static_cast<unsigned char>(v >> 8));
    }
    void u32(DWORD v) {
        u16(static_cast<WORD>(v));
        u16(static_cast<WORD>(v >> 16));
    }
    void str(const std::u16string& s) {
        for (char16_t c : s) u16(c);
        u16(0);
    }
    void name_or_ordinal(WORD ordinal, const std::u16string& name) {
        if (ordinal) {
            u16(0xFFFF);
            u16(ordinal);
        } else {
            str(name);
        }
    }
    void align4() {
        while (b.size() % 4) b.push_back(0);
    }
};

std::vector<unsigned char> write(const DialogTemplate& t) {
    Writer w;
    w.u32(t.style);
    w.u32(t.ex_style);
    w.u16(static_cast<WORD>(t.items.size()));
    w.u16(static_cast<WORD>(t.x));
    w.u16(static_cast<WORD>(t.y));
    w.u16(static_cast<WORD>(t.cx));
    w.u16(static_cast<WORD>(t.cy));
    w.name_or_ordinal(t.menu_ordinal, t.menu);
    w.name_or_ordinal(t.class_ordinal, t.window_class);
    w.str(t.caption);
    if (t.style & DS_SETFONT) {
        w.u16(t.font_points);
        w.str(t.font);
    }
    for (const DialogItem& i : t.items) {
        w.align4();
        w.u32(i.style);
        w.u32(i.ex_style);
        w.u16(static_cast<WORD>(i.x));
        w.u16(static_cast<WORD>(i.y));
        w.u16(static_cast<WORD>(i.cx));
        w.u16(static_cast<WORD>(i.cy));
        w.u16(i.id);
        w.name_or_ordinal(i.class_atom, i.class_name);
        w.name_or_ordinal(i.text_ordinal, i.text);
        if (i.creation_data.empty()) {
            w.u16(0);
        } else {
            w.u16(static_cast<WORD>(i.creation_data.size() + 2));
            w.b.insert(w.b.end(), i.creation_data.begin(), i.creation_data.end());
        }
    }
    return w.b;
}

bool same(const DialogTemplate& a, const DialogTemplate& b) {
    if (a.style != b.style || a.ex_style != b.ex_style || a.x != b.x || a.y != b.y ||
        a.cx != b.cx || a.cy != b.cy || a.menu_ordinal != b.menu_ordinal || a.menu != b.menu ||
        a.class_ordinal != b.class_ordinal || a.window_class != b.window_class ||
        a.caption != b.caption || a.font_points != b.font_points || a.font != b.font ||
        a.items.size() != b.items.size())
        return false;
    for (size_t k = 0; k < a.items.size(); ++k) {
        const DialogItem& i = a.items[k];
        const DialogItem& j = b.items[k];
        if (i.style != j.style || i.ex_style != j.ex_style || i.x != j.x || i.y != j.y ||
            i.cx != j.cx || i.cy != j.cy || i.id != j.id || i.class_atom != j.class_atom ||
            i.class_name != j.class_name || i.text != j.text || i.text_ordinal != j.text_ordinal ||
            i.creation_data != j.creation_data || i.class_text() != j.class_text())
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly `size` bytes are the template's: a copy in a block of its own
    // size makes every read past them a fault. The block starts on a DWORD
    // boundary, as a resource does (the items' alignment counts from there).
    std::unique_ptr<unsigned char[]> exact(new unsigned char[size ? size : 1]);
    std::memcpy(exact.get(), data, size);
    DialogTemplate t;
    std::string error;
    bool ok = sim::ui::parse_dialog_template(size ? exact.get() : nullptr, size, t, error);
    if (!ok) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    std::vector<unsigned char> again = write(t);
    FUZZ_CHECK(again.size() <= size);
    DialogTemplate u;
    FUZZ_CHECK_MSG(sim::ui::parse_dialog_template(again.data(), again.size(), u, error), error);
    FUZZ_CHECK(same(t, u));
    return 0;
}
