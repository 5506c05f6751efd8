#pragma once
// A strict JSON reader (RFC 8259) for replies from servers we do not control:
// anything outside the grammar is refused with EJsonError rather than guessed
// at (trailing commas, leading zeros, lone surrogates, bad UTF-8, control
// characters in strings, duplicate member names, text after the value).
// Nesting deeper than MaxDepth is refused too, so a hostile reply cannot
// exhaust the stack.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Exception.h"

class EJsonError : public Exception {
public:
    using Exception::Exception;
};

class TJsonValue {
public:
    static constexpr int MaxDepth = 64;

    using TArray = std::vector<TJsonValue>;
    using TObject = std::vector<std::pair<std::string, TJsonValue>>; // in the order read

    // One whole document; blanks around the value are allowed, nothing else.
    static TJsonValue Parse(std::string_view text);

    TJsonValue() = default;

    bool IsNull() const { return std::holds_alternative<std::monostate>(value_); }
    bool IsBool() const { return std::holds_alternative<bool>(value_); }
    bool IsNumber() const { return std::holds_alternative<double>(value_); }
    bool IsString() const { return std::holds_alternative<std::string>(value_); }
    bool IsArray() const { return std::holds_alternative<TArray>(value_); }
    bool IsObject() const { return std::holds_alternative<TObject>(value_); }

    // Each raises EJsonError when the value is of another kind.
    bool Bool() const;
    double Number() const;
    const std::string& String() const; // UTF-8
    const TArray& Array() const;
    const TObject& Object() const;

    // A member of an object; nullptr when this is no object or has no such member.
    const TJsonValue* Find(std::string_view name) const;
    // The member when it is a string / a number; nothing when absent or of another kind.
    std::optional<std::string> FindString(std::string_view name) const;
    std::optional<double> FindNumber(std::string_view name) const;

private:
    friend class TJsonParser;
    std::variant<std::monostate, bool, double, std::string, TArray, TObject> value_;
};
