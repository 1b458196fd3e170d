// Test support for the tool's --json output: a strict JSON reader (RFC 8259:
// no trailing commas, no control characters in strings, only the escapes
// JSON has, UTF-8 text) into a small tree, and a well-formedness check of
// XML documents (the SVG pictures): balanced elements, quoted attributes,
// only the five predefined entities and character references, no bare '<'
// or '&' in text, no control characters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace json_check {

// Two independent checkers. parse() runs a Reader over the text once, by recursive descent:
// value() picks a branch by the next byte and calls itself for nested items, and the reading
// functions move one shared position, at_, so each must leave it just past what it consumed. The
// result is a tree of Value nodes, and the first error throws. xml_problem() builds no tree; it
// walks the tags with a stack of open element names and returns the first problem as text instead
// of throwing.
struct Value {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    // Integers land here too, so they are exact only up to 2^53.
    double number = 0;
    std::string str;
    std::vector<Value> items;
    // The map sorts by key; the order of members in the text is not kept.
    std::map<std::string, Value> members;

    // Throws instead of inserting, so a lookup in a const tree cannot invent members. The
    // reference lives only as long as this Value.
    const Value& operator[](const std::string& key) const {
        auto it = members.find(key);
        if (kind != Object || it == members.end())
            throw std::runtime_error("no member \"" + key + "\"");
        return it->second;
    }
    const Value& operator[](size_t i) const {
        if (kind != Array || i >= items.size()) throw std::runtime_error("no item");
        return items[i];
    }
    bool has(const std::string& key) const { return kind == Object && members.count(key); }
};

class Reader {
public:
    // Keeps a reference, not a copy: the text must outlive the Reader.
    explicit Reader(const std::string& text) : s_(text) {}
    Value document() {
        Value v = value();
        space();
        // One value must use up the whole text: "{} x" fails here at byte 3.
        if (at_ != s_.size()) fail("text after the value");
        return v;
    }

private:
    // Reports where the reader stands, which can be past the culprit: hex4() has already stepped
    // over a bad digit when it fails. Being [[noreturn]], it lets callers go on without a return.
    [[noreturn]] void fail(const std::string& why) const {
        throw std::runtime_error("invalid JSON at byte " + std::to_string(at_) + ": " + why);
    }
    void space() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
            ++at_;
    }
    // Consumes the word only on a full match, otherwise at_ stays put. compare() clips at the end
    // of the text, so a short remainder is simply unequal. No word boundary is checked: "truex"
    // yields true and leaves the x for the caller to refuse.
    bool take(const char* word) {
        size_t n = std::char_traits<char>::length(word);
        if (s_.compare(at_, n, word) != 0) return false;
        at_ += n;
        return true;
    }
    Value value() {
        space();
        if (at_ >= s_.size()) fail("end of text");
        Value v;
        char c = s_[at_];
        if (c == '{') {
            v.kind = Value::Object;
            ++at_;
            space();
            // The empty object is accepted only here. After a comma the loop insists on a name,
            // which is how {"a":1,} gets refused.
            if (take("}")) return v;
            for (;;) {
                space();
                // string() skips its first byte unseen, so the quote must be confirmed before the
                // call.
                if (at_ >= s_.size() || s_[at_] != '"') fail("expected a member name");
                std::string k = string();
                space();
                if (!take(":")) fail("expected ':'");
                if (v.members.count(k)) fail("member \"" + k + "\" twice");
                v.members[k] = value();
                space();
                if (take("}")) return v;
                if (!take(",")) fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v.kind = Value::Array;
            ++at_;
            space();
            if (take("]")) return v;
            for (;;) {
                // After a comma this demands another value: in [1,] the ']' falls through to
                // number(), which fails with "not a value".
                v.items.push_back(value());
                space();
                if (take("]")) return v;
                if (!take(",")) fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            v.kind = Value::String;
            v.str = string();
            return v;
        }
        if (take("true")) {
            v.kind = Value::Bool;
            v.b = true;
            return v;
        }
        if (take("false")) {
            v.kind = Value::Bool;
            return v;
        }
        if (take("null")) return v;
        // The fallback for whatever matched nothing above, so number() also has to reject bytes
        // that start no value.
        return number();
    }
    Value number() {
        size_t from = at_;
        if (at_ < s_.size() && s_[at_] == '-') ++at_;
        auto digits = [&] {
            size_t d = at_;
            while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
            return at_ - d;
        };
        // A leading zero stands alone: "01" reads as 0 and leaves the 1 for the caller to refuse.
        if (at_ < s_.size() && s_[at_] == '0')
            ++at_;
        else if (digits() == 0)
            fail("not a value");
        if (at_ < s_.size() && s_[at_] == '.') {
            ++at_;
            if (digits() == 0) fail("no digits after '.'");
        }
        if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            ++at_;
            if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
            if (digits() == 0) fail("no exponent digits");
        }
        Value v;
        v.kind = Value::Number;
        // The grammar is checked by now, so stod sees only JSON forms. A magnitude too large for a
        // double, such as 1e999, makes it throw std::out_of_range rather than the runtime_error of
        // fail().
        v.number = std::stod(s_.substr(from, at_ - from));
        return v;
    }
    // Expects a code point that is no surrogate; string() has paired or refused those. U+00E9
    // takes the second branch: 0xE9 >> 6 is 3, giving C3, and the low six bits, 0x29, give A9.
    static void put_utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | cp >> 6);
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | cp >> 12);
            out += char(0x80 | (cp >> 6 & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | cp >> 18);
            out += char(0x80 | (cp >> 12 & 0x3F));
            out += char(0x80 | (cp >> 6 & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    uint32_t hex4() {
        if (s_.size() - at_ < 4) fail("short \\u escape");
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[at_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= uint32_t(c - 'A' + 10);
            else
                fail("bad \\u escape");
        }
        return v;
    }
    // Serves member names and string values alike. Returns the decoded text without quotes and
    // leaves at_ after the closing one.
    std::string string() {
        ++at_;  // the opening quote
        std::string out;
        for (;;) {
            if (at_ >= s_.size()) fail("unterminated string");
            // Unsigned, because where char is signed a byte from 0x80 up would be negative and
            // pass for a control character below.
            auto c = static_cast<unsigned char>(s_[at_]);
            if (c == '"') {
                ++at_;
                return out;
            }
            if (c < 0x20) fail("control character in a string");
            if (c == '\\') {
                ++at_;
                if (at_ >= s_.size()) fail("unterminated escape");
                char e = s_[at_++];
                switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t cp = hex4();
                    if (cp >= 0xD800 && cp < 0xDC00) {
                        if (!take("\\u")) fail("lone surrogate");
                        uint32_t lo = hex4();
                        if (lo < 0xDC00 || lo >= 0xE000) fail("bad surrogate pair");
                        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) +
                        // 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    } else if (cp >= 0xDC00 && cp < 0xE000) {
                        fail("lone surrogate");
                    }
                    put_utf8(out, cp);
                    break;
                }
                default: fail(std::string("bad escape \\") + e);
                }
                continue;
            }
            // UTF-8: the sequence must be well formed.
            size_t n = c < 0x80                 ? 1
                       : c >= 0xC2 && c <= 0xDF ? 2
                       : c >= 0xE0 && c <= 0xEF ? 3
                       : c >= 0xF0 && c <= 0xF4 ? 4
                                                : 0;
            // The length test must come before the loop, which reads up to n - 1 bytes ahead.
            if (n == 0 || s_.size() - at_ < n) fail("not UTF-8");
            for (size_t k = 1; k < n; ++k)
                if ((static_cast<unsigned char>(s_[at_ + k]) & 0xC0) != 0x80) fail("not UTF-8");
            out.append(s_, at_, n);
            at_ += n;
        }
    }

    const std::string& s_;
    size_t at_ = 0;
};

// The temporary Reader lives until document() returns, and the tree owns its strings, so nothing
// refers to the text afterwards.
inline Value parse(const std::string& text) { return Reader(text).document(); }

// "" when `doc` is a well-formed XML document, else what is wrong.
inline std::string xml_problem(const std::string& doc) {
    // Names of the elements not yet closed, innermost last.
    std::vector<std::string> open;
    size_t i = 0;
    bool root_seen = false;
    auto name_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == ':' || c == '.';
    };
    // Checks doc[from, to), for text between tags and for attribute values. Positions index the
    // whole document, so messages need no adjusting.
    auto check_text = [&](size_t from, size_t to) -> std::string {
        for (size_t k = from; k < to; ++k) {
            auto c = static_cast<unsigned char>(doc[k]);
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                return "control character at " + std::to_string(k);
            if (c == '<') return "'<' in text or an attribute at " + std::to_string(k);
            if (c == '&') {
                // The ';' must fall inside the range; one found further on belongs to other text.
                size_t semi = doc.find(';', k);
                if (semi == std::string::npos || semi > to)
                    return "bare '&' at " + std::to_string(k);
                std::string ent = doc.substr(k + 1, semi - k - 1);
                bool ok = ent == "amp" || ent == "lt" || ent == "gt" || ent == "quot" ||
                          ent == "apos" ||
                          (ent.size() > 1 && ent[0] == '#' &&
                           ent.find_first_not_of("0123456789", 1) == std::string::npos) ||
                          (ent.size() > 2 && ent[0] == '#' && ent[1] == 'x' &&
                           ent.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos);
                if (!ok) return "unknown entity &" + ent + "; at " + std::to_string(k);
                k = semi;
            }
        }
        return "";
    };
    // Recognised only at byte 0. Anywhere else '?' is no name character, so it is reported as a
    // tag without a name.
    if (doc.compare(0, 5, "<?xml") == 0) {
        i = doc.find("?>");
        if (i == std::string::npos) return "unterminated XML declaration";
        i += 2;
    }
    while (i < doc.size()) {
        size_t lt = doc.find('<', i);
        size_t stop = lt == std::string::npos ? doc.size() : lt;
        std::string p = check_text(i, stop);
        if (!p.empty()) return p;
        // With nothing but blanks left the search gives npos, the largest size_t, which is never
        // below stop.
        if (open.empty() && doc.find_first_not_of(" \t\r\n", i) < stop)
            return "text outside the root element at " + std::to_string(i);
        if (lt == std::string::npos) break;
        size_t gt = doc.find('>', lt);
        if (gt == std::string::npos) return "unterminated tag at " + std::to_string(lt);
        std::string tag = doc.substr(lt + 1, gt - lt - 1);
        if (!tag.empty() && tag[0] == '/') {
            std::string name = tag.substr(1);
            if (open.empty() || open.back() != name)
                return "closing </" + name + "> does not match at " + std::to_string(lt);
            open.pop_back();
        } else {
            bool empty = !tag.empty() && tag.back() == '/';
            // Drops the slash of <a/> so that the attribute loop does not meet it.
            if (empty) tag.pop_back();
            size_t k = 0;
            while (k < tag.size() && name_char(tag[k])) ++k;
            if (k == 0) return "tag without a name at " + std::to_string(lt);
            std::string name = tag.substr(0, k);
            std::vector<std::string> attrs;
            while (k < tag.size()) {
                size_t s = tag.find_first_not_of(" \t\r\n", k);
                if (s == std::string::npos) break;
                // k stands right after the name or a closing quote, so finding no blank there
                // means input like a="1"b="2".
                if (s == k) return "attributes not separated in <" + name + ">";
                size_t e = s;
                while (e < tag.size() && name_char(tag[e])) ++e;
                if (e == s || e >= tag.size() || tag[e] != '=' || e + 1 >= tag.size() ||
                    (tag[e + 1] != '"' && tag[e + 1] != '\''))
                    return "bad attribute in <" + name + ">";
                std::string an = tag.substr(s, e - s);
                for (const auto& a : attrs)
                    if (a == an) return "attribute " + an + " twice in <" + name + ">";
                attrs.push_back(an);
                char q = tag[e + 1];
                // Searches for the same quote that opened the value, so the other kind may appear
                // inside.
                size_t close = tag.find(q, e + 2);
                if (close == std::string::npos) return "unterminated attribute in <" + name + ">";
                // Index j in tag is lt + 1 + j in doc. For <a b="x"> at 0, e is 3 and close is 6,
                // so the range is [6, 7), the x.
                std::string pv = check_text(lt + 1 + e + 2, lt + 1 + close);
                if (!pv.empty()) return pv;
                k = close + 1;
            }
            // The stack is empty both before the root and after it closes; root_seen tells the two
            // apart, so <a/><b/> is refused.
            if (open.empty() && root_seen) return "a second root element <" + name + ">";
            root_seen = true;
            if (!empty) open.push_back(name);
        }
        i = gt + 1;
    }
    if (!open.empty()) return "<" + open.back() + "> is never closed";
    if (!root_seen) return "no root element";
    return "";
}

}  // namespace json_check
