#include "transcript.h"

#include <cstdio>

#include "core/wstr.h"

namespace sim::ui {

std::string quote(std::u16string_view text) {
    std::string utf8 = to_utf8(text);
    std::string out = "\"";
    for (unsigned char c : utf8) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

bool unquote(std::string_view q, std::u16string& out) {
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
    std::string s;
    for (size_t i = 1; i + 1 < q.size(); ++i) {
        char c = q[i];
        if (c == '"') return false;
        if (c != '\\') {
            s += c;
            continue;
        }
        if (i + 2 >= q.size()) return false;
        char e = q[++i];
        switch (e) {
        case '"': s += '"'; break;
        case '\\': s += '\\'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'x': {
            if (i + 3 >= q.size()) return false;
            auto hex = [](char h) -> int {
                if (h >= '0' && h <= '9') return h - '0';
                if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                return -1;
            };
            int a = hex(q[i + 1]), b = hex(q[i + 2]);
            if (a < 0 || b < 0) return false;
            s += static_cast<char>(a * 16 + b);
            i += 2;
            break;
        }
        default: return false;
        }
    }
    out = from_utf8(s);
    return true;
}

}  // namespace sim::ui
