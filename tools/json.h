// A small JSON writer for the tool's --json output: objects, arrays, strings,
// numbers, booleans and null, written as they are added, indented by two
// blanks. Strings are escaped as JSON requires (quote, backslash, control
// characters); bytes that are no UTF-8 text become U+FFFD, so the output is
// always valid JSON text whatever a module's names hold.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro_tool {

class Json {
public:
    Json& begin_object() { return open('{'); }
    Json& end_object() { return close('}'); }
    Json& begin_array() { return open('['); }
    Json& end_array() { return close(']'); }

    // The name of the next member of the object being written.
    Json& key(std::string_view name) {
        separate();
        out_ += quote(name);
        out_ += ": ";
        after_key_ = true;
        return *this;
    }

    Json& str(std::string_view s) { return raw(quote(s)); }
    Json& num(uint64_t v) { return raw(std::to_string(v)); }
    Json& num_signed(int64_t v) { return raw(std::to_string(v)); }
    Json& boolean(bool b) { return raw(b ? "true" : "false"); }
    Json& null() { return raw("null"); }
    // A 32-bit value as the tool's text shows it ("0x00080000"): offsets and
    // identifiers read better so, and JSON numbers stay for counts.
    Json& hex32(uint32_t v) {
        char s[16];
        std::snprintf(s, sizeof s, "0x%08X", v);
        return str(s);
    }

    // Shorthands for a member with its value.
    Json& field(std::string_view name, std::string_view s) { return key(name).str(s); }
    Json& field(std::string_view name, const char* s) { return key(name).str(s); }
    Json& field(std::string_view name, const std::string& s) { return key(name).str(s); }
    Json& field(std::string_view name, bool b) { return key(name).boolean(b); }
    Json& field(std::string_view name, uint64_t v) { return key(name).num(v); }
    Json& field(std::string_view name, uint32_t v) { return key(name).num(v); }
    Json& field(std::string_view name, int v) { return key(name).num_signed(v); }
    Json& field_hex(std::string_view name, uint32_t v) { return key(name).hex32(v); }

    // The text so far; complete once every object and array is closed.
    const std::string& text() const { return out_; }
    // Writes the text and a newline to standard output.
    void print() const {
        std::fwrite(out_.data(), 1, out_.size(), stdout);
        std::fputc('\n', stdout);
    }

    // s as a JSON string, quotes included.
    static std::string quote(std::string_view s) {
        std::string q = "\"";
        for (size_t i = 0; i < s.size();) {
            auto c = static_cast<unsigned char>(s[i]);
            if (c < 0x80) {
                switch (c) {
                case '"': q += "\\\""; break;
                case '\\': q += "\\\\"; break;
                case '\b': q += "\\b"; break;
                case '\f': q += "\\f"; break;
                case '\n': q += "\\n"; break;
                case '\r': q += "\\r"; break;
                case '\t': q += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        char u[8];
                        std::snprintf(u, sizeof u, "\\u%04X", c);
                        q += u;
                    } else {
                        q += static_cast<char>(c);
                    }
                }
                ++i;
                continue;
            }
            size_t n = utf8_length(s, i);
            if (n == 0) {
                q += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no character
                ++i;
            } else {
                q.append(s.substr(i, n));
                i += n;
            }
        }
        return q + "\"";
    }

    // s with every byte that starts no well-formed UTF-8 character replaced
    // by U+FFFD.
    static std::string valid_utf8(std::string_view s) {
        std::string out;
        for (size_t i = 0; i < s.size();) {
            size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8_length(s, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
        }
        return out;
    }

private:
    // Bytes of the well-formed UTF-8 sequence at s[i] (no overlong forms, no
    // surrogates, nothing above U+10FFFF), 0 when there is none.
    static size_t utf8_length(std::string_view s, size_t i) {
        auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
        unsigned char c = at(0);
        size_t n;
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF)
            n = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return 0;
        }
        if (s.size() - i < n) return 0;
        if (at(1) < lo || at(1) > hi) return 0;
        for (size_t k = 2; k < n; ++k)
            if (at(k) < 0x80 || at(k) > 0xBF) return 0;
        return n;
    }

    void separate() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (!first_.empty()) {
            if (!first_.back()) out_ += ',';
            first_.back() = false;
            out_ += '\n';
            out_.append(2 * first_.size(), ' ');
        }
    }
    Json& raw(std::string_view v) {
        separate();
        out_ += v;
        return *this;
    }
    Json& open(char c) {
        separate();
        out_ += c;
        first_.push_back(true);
        return *this;
    }
    Json& close(char c) {
        bool empty = first_.back();
        first_.pop_back();
        if (!empty) {
            out_ += '\n';
            out_.append(2 * first_.size(), ' ');
        }
        out_ += c;
        return *this;
    }

    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool after_key_ = false;
};

}  // namespace tessaro_tool
