// Flashwright's compiled resources as the dialog manager reads them: the two
// dialog templates exactly as laid out, the icon group, and the resource calls.
#include "ui/resources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ce.h"
#include "core/faults.h"
#include "core/runtime.h"
#include "core/wstr.h"
#include "support/module_fixture.h"
#include "ui/dialog_template.h"

namespace {

using sim::ui::DialogItem;
using sim::ui::DialogTemplate;

constexpr DWORD kPushButton = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;

struct Bytes {
    const unsigned char* p = nullptr;
    DWORD size = 0;
};

Bytes resource(int id, LPCWSTR type) {
    HRSRC r = FindResourceW(sim::os::program_instance(), MAKEINTRESOURCEW(id), type);
    EXPECT_NE(r, nullptr) << "resource " << id;
    if (!r) return {};
    HGLOBAL g = LoadResource(sim::os::program_instance(), r);
    EXPECT_NE(g, nullptr);
    return {static_cast<const unsigned char*>(LockResource(g)),
            SizeofResource(sim::os::program_instance(), r)};
}

DialogTemplate dialog(int id) {
    Bytes b = resource(id, RT_DIALOG);
    DialogTemplate t;
    std::string error;
    EXPECT_TRUE(sim::ui::parse_dialog_template(b.p, b.size, t, error)) << error;
    return t;
}

struct ItemRow {
    int id;
    const char16_t* cls;
    const char16_t* text;
    short x, y, cx, cy;
    DWORD style;
};

void expect_items(const DialogTemplate& t, const std::vector<ItemRow>& rows) {
    ASSERT_EQ(t.items.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const DialogItem& it = t.items[i];
        const ItemRow& r = rows[i];
        SCOPED_TRACE("item " + std::to_string(i) + " id " + std::to_string(r.id));
        EXPECT_EQ(it.id, r.id);
        EXPECT_EQ(it.class_text(), std::u16string(r.cls));
        EXPECT_EQ(it.text, std::u16string(r.text));
        EXPECT_EQ(it.text_ordinal, 0);
        EXPECT_EQ(it.x, r.x);
        EXPECT_EQ(it.y, r.y);
        EXPECT_EQ(it.cx, r.cx);
        EXPECT_EQ(it.cy, r.cy);
        EXPECT_EQ(it.style, r.style) << std::hex << it.style;
        EXPECT_EQ(it.ex_style, 0u);
        EXPECT_TRUE(it.creation_data.empty());
    }
}

TEST(FlashwrightResources, MainDialogHasSixButtonsInTabOrder) {
    DialogTemplate t = dialog(101);
    EXPECT_EQ(t.style, static_cast<DWORD>(kDialogStyle)) << std::hex << t.style;
    EXPECT_EQ(t.x, 0);
    EXPECT_EQ(t.y, 0);
    EXPECT_EQ(t.cx, 119);
    EXPECT_EQ(t.cy, 119);
    EXPECT_EQ(t.caption, u"Flashwright");
    EXPECT_EQ(t.font_points, 8);
    EXPECT_EQ(t.font, u"System");
    EXPECT_TRUE(t.menu.empty());
    EXPECT_EQ(t.menu_ordinal, 0);
    EXPECT_TRUE(t.window_class.empty());
    expect_items(t, {
                        {1001, u"Button", u"Save Registry to Flash", 7, 7, 105, 19, kPushButton},
                        {1000, u"Button", u"Clear Registry on Flash", 7, 28, 105, 19, kPushButton},
                        {1002, u"Button", u"Update Bootloader/Image", 7, 49, 105, 19, kPushButton},
                        {1004, u"Button", u"BSP Version", 7, 70, 105, 19, kPushButton},
                        {1003, u"Button", u"Coldboot", 69, 93, 43, 19, kPushButton},
                        {1005, u"Button", u"Warmboot", 7, 93, 43, 19, kPushButton},
                    });
}

TEST(FlashwrightResources, ProgressDialogHasButtonBarsAndTexts) {
    DialogTemplate t = dialog(102);
    EXPECT_EQ(t.style, static_cast<DWORD>(kDialogStyle)) << std::hex << t.style;
    EXPECT_EQ(t.cx, 171);
    EXPECT_EQ(t.cy, 89);
    EXPECT_EQ(t.x, 0);
    EXPECT_EQ(t.y, 0);
    EXPECT_EQ(t.caption, u"Updating IMAGE");
    EXPECT_EQ(t.font_points, 8);
    EXPECT_EQ(t.font, u"System");
    const DWORD bar = WS_CHILD | WS_VISIBLE | WS_BORDER;
    const DWORD text = WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT;
    expect_items(t, {
                        {2, u"Button", u"Abort", 52, 71, 58, 11, kPushButton},
                        {1002, u"msctls_progress32", u"Progress1", 7, 20, 157, 13, bar},
                        {1003, u"msctls_progress32", u"Progress2", 7, 52, 157, 14, bar},
                        {1004, u"Static", u"", 7, 7, 157, 10, text},
                        {1005, u"Static", u"", 7, 39, 157, 10, text},
                    });
}

// A GRPICONDIR: reserved, type 1, count, then 14-byte entries (width, height,
// colours, reserved, planes, bit count, bytes in resource, icon id).
TEST(FlashwrightResources, IconGroupHolds32And16PixelImagesOf16Colours) {
    Bytes g = resource(102, RT_GROUP_ICON);
    ASSERT_GE(g.size, 6u);
    auto u16 = [&](size_t o) { return g.p[o] | g.p[o + 1] << 8; };
    EXPECT_EQ(u16(0), 0);
    EXPECT_EQ(u16(2), 1);
    ASSERT_EQ(u16(4), 2);
    ASSERT_EQ(g.size, 6u + 2 * 14);
    const int sizes[2] = {32, 16};
    for (int i = 0; i < 2; ++i) {
        size_t e = 6 + 14 * static_cast<size_t>(i);
        SCOPED_TRACE(sizes[i]);
        EXPECT_EQ(g.p[e], sizes[i]);
        EXPECT_EQ(g.p[e + 1], sizes[i]);
        EXPECT_EQ(g.p[e + 2], 16);
        EXPECT_EQ(u16(e + 6), 4);  // bits per pixel
        int icon_id = u16(e + 12);
        Bytes img = resource(icon_id, RT_ICON);
        ASSERT_GE(img.size, 40u);
        // BITMAPINFOHEADER: width, height (doubled for the mask), 4 bits a pixel.
        int32_t w, h;
        std::memcpy(&w, img.p + 4, 4);
        std::memcpy(&h, img.p + 8, 4);
        EXPECT_EQ(w, sizes[i]);
        EXPECT_EQ(h, 2 * sizes[i]);
        EXPECT_EQ(img.p[14], 4);
        // Header, 16 palette entries, 4-bit rows, 1-bit mask rows (32-bit padded).
        size_t rows = static_cast<size_t>(sizes[i]);
        size_t xor_stride = (rows * 4 + 31) / 32 * 4, and_stride = (rows + 31) / 32 * 4;
        EXPECT_EQ(img.size, 40 + 64 + rows * (xor_stride + and_stride));
    }
}

TEST(FlashwrightResources, EveryTruncatedTemplateIsRefused) {
    for (int id : {101, 102}) {
        Bytes b = resource(id, RT_DIALOG);
        ASSERT_GT(b.size, 18u);
        // Find the shortest prefix that parses; it must hold the whole layout.
        DialogTemplate full;
        std::string error;
        ASSERT_TRUE(sim::ui::parse_dialog_template(b.p, b.size, full, error));
        size_t need = 0;
        for (size_t n = 0; n <= b.size; ++n) {
            DialogTemplate t;
            if (sim::ui::parse_dialog_template(b.p, n, t, error)) {
                need = n;
                break;
            }
            EXPECT_FALSE(error.empty());
        }
        ASSERT_GT(need, 18u);
        DialogTemplate t;
        ASSERT_TRUE(sim::ui::parse_dialog_template(b.p, need, t, error));
        EXPECT_EQ(t.items.size(), full.items.size());
        EXPECT_EQ(t.items.back().text, full.items.back().text);
    }
}

TEST(FlashwrightResources, ExtendedTemplatesAreRefusedByName) {
    // DLGTEMPLATEEX: dlgVer 1, signature 0xFFFF.
    const unsigned char ex[32] = {1, 0, 0xFF, 0xFF};
    DialogTemplate t;
    std::string error;
    EXPECT_FALSE(sim::ui::parse_dialog_template(ex, sizeof ex, t, error));
    EXPECT_NE(error.find("DLGTEMPLATEEX"), std::string::npos) << error;
}

class ResourceCalls : public tessaro_test::ModuleTest {};

TEST_F(ResourceCalls, LookupsFailWithTheOsErrors) {
    struct Row {
        const char* what;
        HMODULE module;
        LPCWSTR name;
        LPCWSTR type;
        DWORD error;
    };
    const Row rows[] = {
        {"no such dialog", nullptr, MAKEINTRESOURCEW(103), RT_DIALOG,
         ERROR_RESOURCE_NAME_NOT_FOUND},
        {"no such type", nullptr, MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(6),
         ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"string name", nullptr, u"MAIN", RT_DIALOG, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"another module", reinterpret_cast<HMODULE>(uintptr_t(0x5000)), MAKEINTRESOURCEW(101),
         RT_DIALOG, ERROR_INVALID_HANDLE},
        {"null name", nullptr, nullptr, RT_DIALOG, ERROR_INVALID_PARAMETER},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SetLastError(0);
        EXPECT_EQ(FindResourceW(r.module, r.name, r.type), nullptr);
        EXPECT_EQ(GetLastError(), r.error);
    }
    // "#101" names the integer resource; a null module is the program itself.
    EXPECT_NE(FindResourceW(nullptr, u"#101", RT_DIALOG), nullptr);
    EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(101), RT_DIALOG),
              FindResourceW(sim::os::program_instance(), MAKEINTRESOURCEW(101), RT_DIALOG));
    EXPECT_EQ(LoadResource(nullptr, reinterpret_cast<HRSRC>(uintptr_t(0x1234))), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ResourceCalls, InjectedFaultsFailTheCall) {
    sim::os::fault_inject("FindResourceW", ERROR_RESOURCE_DATA_NOT_FOUND, 1, "102");
    EXPECT_NE(FindResourceW(nullptr, MAKEINTRESOURCEW(101), RT_DIALOG), nullptr);
    EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(102), RT_DIALOG), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
    EXPECT_NE(FindResourceW(nullptr, MAKEINTRESOURCEW(102), RT_DIALOG), nullptr);
    HRSRC r = FindResourceW(nullptr, MAKEINTRESOURCEW(101), RT_DIALOG);
    sim::os::fault_inject("LoadResource", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(LoadResource(nullptr, r), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_NE(LoadResource(nullptr, r), nullptr);
}

}  // namespace
