// The standard dialog template (DLGTEMPLATE with DS_SETFONT and its
// DLGITEMTEMPLATE items), as the resource compiler writes it, read into
// plain values.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ce.h"

namespace sim::ui {

// Predefined control classes of dialog items, by atom.
enum : WORD {
    kAtomButton = 0x0080,
    kAtomEdit = 0x0081,
    kAtomStatic = 0x0082,
    kAtomListBox = 0x0083,
    kAtomScrollBar = 0x0084,
    kAtomComboBox = 0x0085,
};

struct DialogItem {
    DWORD style = 0;
    DWORD ex_style = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    WORD id = 0;
    WORD class_atom = 0;        // nonzero: a predefined class by atom
    std::u16string class_name;  // otherwise the class by name ("msctls_progress32")
    std::u16string text;        // the title, unless it is a resource ordinal
    WORD text_ordinal = 0;      // nonzero: title names a resource (an icon) by number
    std::vector<unsigned char> creation_data;

    // The class as a name: "Button", "Static", ... for atoms.
    std::u16string class_text() const;
};

struct DialogTemplate {
    DWORD style = 0;
    DWORD ex_style = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    WORD menu_ordinal = 0;
    std::u16string menu;
    WORD class_ordinal = 0;
    std::u16string window_class;
    std::u16string caption;
    WORD font_points = 0;  // with DS_SETFONT
    std::u16string font;
    std::vector<DialogItem> items;
};

// Reads a template from at most `limit` bytes at `p`. False, with a reason in
// `error`, for a template that runs past the limit or is not the standard
// form (an extended DLGTEMPLATEEX is refused).
bool parse_dialog_template(const void* p, size_t limit, DialogTemplate& out, std::string& error);

}  // namespace sim::ui
