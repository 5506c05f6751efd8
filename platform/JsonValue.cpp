/*
 * Parses JSON text strictly into a TJsonValue tree and reads values back out of it. A TJsonParser
 * walks the text once with one offset, pos_, through ReadValue and its object, array, string and
 * number readers, and throws EJsonError naming that offset at the first fault. Beyond the grammar
 * it refuses duplicate member names, malformed UTF-8, lone surrogates, numbers beyond double and
 * nesting beyond TJsonValue::MaxDepth. The typed getters throw on a wrong type, while Find,
 * FindString and FindNumber return nothing instead.
 */
#include "platform/JsonValue.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <set>

// Holds only a view, so the text must outlive the parser; Parse uses one parser per call.
class TJsonParser {
public:
    explicit TJsonParser(std::string_view text) : text_(text) {}

    TJsonValue Document() {
        SkipBlanks();
        TJsonValue value = ReadValue(0);
        SkipBlanks();
        // Only blanks may follow the one value, so "1 2" and "truex" fail here.
        if (pos_ != text_.size()) Fail("text after the value");
        return value;
    }

private:
    [[noreturn]] void Fail(const char* what) const {
        throw EJsonError(Format("malformed JSON at offset %zu: %s", pos_, what));
    }

    void SkipBlanks() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    bool Take(char c) {
        SkipBlanks();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    void Expect(char c, const char* what) {
        if (!Take(c)) Fail(what);
    }

    // Matches the letters only, without looking at what follows; the next Take, Expect or Document
    // catches trailing letters.
    bool TakeWord(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    TJsonValue ReadValue(int depth) {
        // A value inside n arrays or objects is checked at depth n: in "[[1]]" the 1 is read at
        // depth 2.
        if (depth > TJsonValue::MaxDepth) Fail("nested too deeply");
        SkipBlanks();
        if (pos_ >= text_.size()) Fail("a value is missing");
        TJsonValue value;
        const char c = text_[pos_];
        if (c == '{') {
            ++pos_;
            value.value_ = ReadObject(depth + 1);
        } else if (c == '[') {
            ++pos_;
            value.value_ = ReadArray(depth + 1);
        } else if (c == '"') {
            value.value_ = ReadString();
        } else if (TakeWord("true")) {
            value.value_ = true;
        } else if (TakeWord("false")) {
            value.value_ = false;
        } else if (TakeWord("null")) {
            value.value_ = std::monostate {};
        } else {
            // Anything else must be a number; ReadNumber reports "not a value" when it is not.
            value.value_ = ReadNumber();
        }
        return value;
    }

    TJsonValue::TObject ReadObject(int depth) {
        TJsonValue::TObject object;
        if (Take('}')) return object;
        // Duplicate names are refused, so Find's first match is the only one in a parsed object.
        std::set<std::string, std::less<>> names; // a set, so that a huge object is not quadratic
        do {
            SkipBlanks();
            if (pos_ >= text_.size() || text_[pos_] != '"') Fail("a member name is missing");
            std::string name = ReadString();
            if (!names.insert(name).second) Fail("a member name twice");
            Expect(':', "':' is missing");
            // Members keep their order in the text.
            object.emplace_back(std::move(name), ReadValue(depth));
        } while (Take(','));
        Expect('}', "'}' is missing");
        return object;
    }

    TJsonValue::TArray ReadArray(int depth) {
        TJsonValue::TArray array;
        if (Take(']')) return array;
        do {
            array.push_back(ReadValue(depth));
        } while (Take(','));
        Expect(']', "']' is missing");
        return array;
    }

    // Encodes one code point, at most U+10FFFF here; e.g. U+00E9 gives 0xC3 0xA9.
    static void AppendUtf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Four hex digits of either case, advancing pos_; "00e9" gives 0xE9.
    std::uint32_t ReadHex4() {
        if (text_.size() - pos_ < 4) Fail("a short \\u escape");
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
            else Fail("a bad \\u escape");
        }
        return value;
    }

    // One UTF-8 sequence taken as it is, after checking it is well formed
    // (shortest form, no surrogates, at most U+10FFFF).
    void CopyUtf8(std::string& out) {
        const auto lead = static_cast<unsigned char>(text_[pos_]);
        std::size_t length = 0;
        std::uint32_t cp = 0;
        // Leads 0x80 to 0xC1 (continuation bytes and overlong two-byte forms) and 0xF5 up start no
        // sequence.
        if (lead >= 0xC2 && lead <= 0xDF) length = 2, cp = lead & 0x1F;
        else if (lead >= 0xE0 && lead <= 0xEF) length = 3, cp = lead & 0x0F;
        else if (lead >= 0xF0 && lead <= 0xF4) length = 4, cp = lead & 0x07;
        else Fail("invalid UTF-8");
        if (text_.size() - pos_ < length) Fail("invalid UTF-8");
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text_[pos_ + i]);
            if ((next & 0xC0) != 0x80) Fail("invalid UTF-8");
            cp = (cp << 6) | (next & 0x3F);
        }
        // Overlong three- and four-byte forms and surrogates fail here: E0 80 80 gives 0, ED A0 80
        // gives 0xD800.
        if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            Fail("invalid UTF-8");
        out.append(text_.substr(pos_, length));
        pos_ += length;
    }

    std::string ReadString() {
        ++pos_; // the opening quote
        std::string out;
        for (;;) {
            if (pos_ >= text_.size()) Fail("a string is not closed");
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20) Fail("a control character in a string");
            if (c >= 0x80) {
                CopyUtf8(out);
                continue;
            }
            ++pos_;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (pos_ >= text_.size()) Fail("a string is not closed");
            const char e = text_[pos_++];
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
                std::uint32_t cp = ReadHex4();
                if (cp >= 0xDC00 && cp <= 0xDFFF) Fail("a lone low surrogate");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // The low half must follow at once, with no blanks between.
                    if (!TakeWord("\\u")) Fail("a lone high surrogate");
                    const std::uint32_t low = ReadHex4();
                    if (low < 0xDC00 || low > 0xDFFF) Fail("a lone high surrogate");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                AppendUtf8(out, cp);
                break;
            }
            default: Fail("an unknown escape");
            }
        }
    }

    double ReadNumber() {
        const std::size_t start = pos_;
        auto digits = [&] {
            const std::size_t from = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
            return pos_ - from;
        };
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        // A leading 0 takes no more digits, so "01" reads as 0 and the 1 then fails as text after
        // the value or a missing separator.
        if (pos_ < text_.size() && text_[pos_] == '0') {
            ++pos_;
        } else if (digits() == 0) {
            // Back to the start, so the offset in the message points at the value, e.g. at "+1" or
            // a lone "-".
            pos_ = start;
            Fail("not a value");
        }
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (digits() == 0) Fail("a number without digits after '.'");
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (digits() == 0) Fail("a number without digits in its exponent");
        }
        double value = 0;
        // from_chars parses only the span the grammar check just walked; "1e400" comes back out of
        // range and is refused.
        const auto [end, error] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
        // Out of range: JSON has no infinity, so a number beyond double is refused.
        if (error != std::errc() || end != text_.data() + pos_ || !std::isfinite(value)) Fail("a number out of range");
        return value;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

TJsonValue TJsonValue::Parse(std::string_view text) { return TJsonParser(text).Document(); }

// Each getter returns a reference into this value, valid while it lives, and throws EJsonError on
// a wrong type.
bool TJsonValue::Bool() const {
    if (!IsBool()) throw EJsonError("JSON value is not a boolean");
    return std::get<bool>(value_);
}

double TJsonValue::Number() const {
    if (!IsNumber()) throw EJsonError("JSON value is not a number");
    return std::get<double>(value_);
}

const std::string& TJsonValue::String() const {
    if (!IsString()) throw EJsonError("JSON value is not a string");
    return std::get<std::string>(value_);
}

const TJsonValue::TArray& TJsonValue::Array() const {
    if (!IsArray()) throw EJsonError("JSON value is not an array");
    return std::get<TArray>(value_);
}

const TJsonValue::TObject& TJsonValue::Object() const {
    if (!IsObject()) throw EJsonError("JSON value is not an object");
    return std::get<TObject>(value_);
}

// Linear search in member order; nullptr for a missing name or when this is no object.
const TJsonValue* TJsonValue::Find(std::string_view name) const {
    if (!IsObject()) return nullptr;
    for (const auto& member : std::get<TObject>(value_))
        if (member.first == name) return &member.second;
    return nullptr;
}

// Nothing both for a missing member and for one of another type.
std::optional<std::string> TJsonValue::FindString(std::string_view name) const {
    const TJsonValue* member = Find(name);
    if (!member || !member->IsString()) return std::nullopt;
    return member->String();
}

std::optional<double> TJsonValue::FindNumber(std::string_view name) const {
    const TJsonValue* member = Find(name);
    if (!member || !member->IsNumber()) return std::nullopt;
    return member->Number();
}
