#include "dialog_template.h"

#include <cstdint>
#include <string>

namespace sim::ui {

std::u16string DialogItem::class_text() const {
    switch (class_atom) {
    case 0: return class_name;
    case kAtomButton: return u"Button";
    case kAtomEdit: return u"Edit";
    case kAtomStatic: return u"Static";
    case kAtomListBox: return u"ListBox";
    case kAtomScrollBar: return u"ScrollBar";
    case kAtomComboBox: return u"ComboBox";
    default: {
        std::string n = "#" + std::to_string(class_atom);
        return std::u16string(n.begin(), n.end());
    }
    }
}

namespace {

// A bounded little-endian reader over the template's bytes.
class Reader {
public:
    Reader(const unsigned char* p, size_t n) : p_(p), n_(n) {}
    bool ok() const { return ok_; }
    size_t offset() const { return off_; }
    WORD u16() {
        if (!need(2)) return 0;
        WORD v = WORD(p_[off_] | p_[off_ + 1] << 8);
        off_ += 2;
        return v;
    }
    DWORD u32() {
        DWORD lo = u16();
        DWORD hi = u16();
        return lo | hi << 16;
    }
    short s16() { return static_cast<short>(u16()); }
    std::u16string str() {
        std::u16string s;
        for (;;) {
            if (!need(2)) return s;
            char16_t c = u16();
            if (!c) return s;
            s.push_back(c);
        }
    }
    // sz_Or_Ord: 0 (none), 0xFFFF then an ordinal, or a string.
    void name_or_ordinal(WORD& ordinal, std::u16string& name) {
        if (!need(2)) return;
        WORD first = WORD(p_[off_] | p_[off_ + 1] << 8);
        if (first == 0xFFFF) {
            u16();
            ordinal = u16();
        } else {
            name = str();
        }
    }
    void align4() {
        size_t a = (off_ + 3) & ~size_t(3);
        if (a > n_) {
            ok_ = false;
            return;
        }
        off_ = a;
    }
    void bytes(size_t count, std::vector<unsigned char>& out) {
        if (!need(count)) return;
        out.assign(p_ + off_, p_ + off_ + count);
        off_ += count;
    }

private:
    bool need(size_t k) {
        if (!ok_ || n_ - off_ < k) {
            ok_ = false;
            return false;
        }
        return true;
    }
    const unsigned char* p_;
    size_t n_;
    size_t off_ = 0;
    bool ok_ = true;
};

}  // namespace

bool parse_dialog_template(const void* p, size_t limit, DialogTemplate& out, std::string& error) {
    out = DialogTemplate();
    if (!p) {
        error = "no template";
        return false;
    }
    Reader r(static_cast<const unsigned char*>(p), limit);
    // DLGTEMPLATEEX starts with dlgVer 1 and signature 0xFFFF.
    {
        Reader peek(static_cast<const unsigned char*>(p), limit);
        WORD ver = peek.u16();
        WORD sig = peek.u16();
        if (peek.ok() && ver == 1 && sig == 0xFFFF) {
            error = "extended dialog template (DLGTEMPLATEEX) is not supported";
            return false;
        }
    }
    out.style = r.u32();
    out.ex_style = r.u32();
    WORD count = r.u16();
    out.x = r.s16();
    out.y = r.s16();
    out.cx = r.s16();
    out.cy = r.s16();
    r.name_or_ordinal(out.menu_ordinal, out.menu);
    r.name_or_ordinal(out.class_ordinal, out.window_class);
    out.caption = r.str();
    if (out.style & DS_SETFONT) {
        out.font_points = r.u16();
        out.font = r.str();
    }
    if (!r.ok()) {
        error = "template header runs past its end";
        return false;
    }
    for (WORD i = 0; i < count; ++i) {
        DialogItem item;
        r.align4();
        item.style = r.u32();
        item.ex_style = r.u32();
        item.x = r.s16();
        item.y = r.s16();
        item.cx = r.s16();
        item.cy = r.s16();
        item.id = r.u16();
        WORD atom = 0;
        r.name_or_ordinal(atom, item.class_name);
        item.class_atom = atom;
        r.name_or_ordinal(item.text_ordinal, item.text);
        // Creation data: a size word, then (if nonzero) that many bytes
        // counted from the size word itself.
        WORD extra = r.u16();
        if (extra > 2) r.bytes(extra - 2, item.creation_data);
        if (!r.ok()) {
            error = "dialog item " + std::to_string(i + 1) + " of " + std::to_string(count) +
                    " runs past the template's end";
            return false;
        }
        out.items.push_back(std::move(item));
    }
    return true;
}

}  // namespace sim::ui
