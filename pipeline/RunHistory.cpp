/*
 * Keeps the run history as JSON Lines. FormatRunRecord turns each cycle record into one flat JSON
 * object, and Append writes it as a single line under an exclusive flock, renaming the file to
 * OlderPath() once the next line would pass the rotation size. Read parses the older file and then
 * the current one, turning unreadable lines into warnings. A cycle may be written several times;
 * Read keeps its newest line at the place of its first. A record still marked running is reported
 * interrupted unless RunnerAlive finds the process that RunnerOf identified by boot id, pid and
 * start time.
 */
#include "pipeline/RunHistory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <variant>

#include "platform/AnsiString.h"
#include "platform/Files.h"

namespace {

// ---------------------------------------------------------------- JSON pieces
// The record is a flat object of strings, whole numbers and arrays of strings;
// the reader takes any JSON value so that fields added later do not make old
// programs refuse new lines.

void AppendJsonString(std::string& out, std::string_view s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// Declared first because TJson's variant holds arrays and objects of TJson.
struct TJson;
using TJsonObject = std::map<std::string, TJson, std::less<>>;
using TJsonArray = std::vector<TJson>;
// A parsed value: null, boolean, number (always a double), text, array or object. Objects use a
// transparent comparator, so Find can look names up by string_view without building a string.
struct TJson {
    std::variant<std::nullptr_t, bool, double, std::string, TJsonArray, TJsonObject> Value;
};

// Recursive-descent parser over a borrowed string_view, which must outlive the reader. pos_ is the
// byte offset of the next unread character, and every error throws std::runtime_error naming that
// offset.
class TJsonReader {
public:
    explicit TJsonReader(std::string_view text) : text_(text) {}

    // The text must hold exactly one value, with nothing but blanks after it.
    TJson Document() {
        TJson value = ReadValue(0);
        SkipBlanks();
        if (pos_ != text_.size()) Fail("text after the object");
        return value;
    }

private:
    // ReadValue refuses depths above this. The top value is depth 0, so 17 levels of nesting are
    // read, and deeper lines fail instead of deepening the recursion.
    static constexpr int MaxDepth = 16;

    [[noreturn]] void Fail(const std::string& what) const {
        throw std::runtime_error(what + " at byte " + std::to_string(pos_));
    }
    // Only the four JSON blank characters count; any other byte ends the skip.
    void SkipBlanks() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' ||
                                       text_[pos_] == '\n'))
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
    void Expect(char c) {
        if (!Take(c)) Fail(std::string("expected '") + c + "'");
    }
    // Matches the word at the current position without skipping blanks or checking what follows. A
    // stray character after it is caught by the next Expect, Take or Document.
    bool TakeWord(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // The first non-blank character picks the kind. Anything that is not a bracket, quote or
    // literal word is tried as a number, so a garbled value fails there with "expected a value".
    TJson ReadValue(int depth) {
        if (depth > MaxDepth) Fail("nested too deeply");
        SkipBlanks();
        if (pos_ >= text_.size()) Fail("unexpected end");
        const char c = text_[pos_];
        if (c == '{') return ReadObject(depth);
        if (c == '[') return ReadArray(depth);
        if (c == '"') return TJson {ReadString()};
        if (TakeWord("true")) return TJson {true};
        if (TakeWord("false")) return TJson {false};
        if (TakeWord("null")) return TJson {nullptr};
        return TJson {ReadNumber()};
    }

    TJson ReadObject(int depth) {
        Expect('{');
        TJsonObject object;
        if (Take('}')) return TJson {std::move(object)};
        do {
            SkipBlanks();
            if (pos_ >= text_.size() || text_[pos_] != '"') Fail("expected a name");
            std::string name = ReadString();
            Expect(':');
            // A repeated name keeps the value read last.
            object[std::move(name)] = ReadValue(depth + 1);
        } while (Take(','));
        Expect('}');
        return TJson {std::move(object)};
    }

    TJson ReadArray(int depth) {
        Expect('[');
        TJsonArray array;
        if (Take(']')) return TJson {std::move(array)};
        // A trailing comma, as in [1,], makes ReadValue meet the bracket and fail as a number.
        do array.push_back(ReadValue(depth + 1));
        while (Take(','));
        Expect(']');
        return TJson {std::move(array)};
    }

    // Exactly four hex digits, of either case, must follow. from_chars must consume all four, so a
    // shorter or signed text fails.
    unsigned ReadHex4() {
        if (pos_ + 4 > text_.size()) Fail("short \\u escape");
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, value, 16);
        if (ec != std::errc() || end != text_.data() + pos_ + 4) Fail("bad \\u escape");
        pos_ += 4;
        return value;
    }

    // Encodes a code point of up to 21 bits as one to four UTF-8 bytes; 0x4E2D, for example,
    // becomes E4 B8 AD.
    static void AppendUtf8(std::string& out, unsigned cp) {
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

    // Called with pos_ on the opening quote. Raw bytes other than control characters are copied
    // unchanged, which keeps UTF-8 intact, and escapes are decoded to the bytes they name.
    std::string ReadString() {
        ++pos_; // the opening quote
        std::string out;
        for (;;) {
            if (pos_ >= text_.size()) Fail("unterminated string");
            const unsigned char c = static_cast<unsigned char>(text_[pos_++]);
            if (c == '"') return out;
            if (c < 0x20) Fail("control character in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (pos_ >= text_.size()) Fail("unterminated escape");
            switch (text_[pos_++]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned cp = ReadHex4();
                if (cp >= 0xD800 && cp < 0xDC00 && TakeWord("\\u")) {
                    const unsigned low = ReadHex4();
                    if (low < 0xDC00 || low > 0xDFFF) Fail("bad surrogate pair");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xD800 && cp < 0xE000) {
                    Fail("lone surrogate");
                }
                AppendUtf8(out, cp);
                break;
            }
            default: Fail("unknown escape");
            }
        }
    }

    // Takes the run of characters a number may contain, then requires from_chars to read all of
    // it, so texts such as 1e or 1-2 fail.
    double ReadNumber() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '-' ||
                                       text_[pos_] == '+' || text_[pos_] == '.' || text_[pos_] == 'e' ||
                                       text_[pos_] == 'E'))
            ++pos_;
        double value = 0;
        const auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
        if (start == pos_ || ec != std::errc() || end != text_.data() + pos_) {
            // Rewinding first makes the error name the byte where the value began.
            pos_ = start;
            Fail("expected a value");
        }
        return value;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Typed access to the fields of a record; a missing field keeps its default,
// a field of the wrong kind makes the line unreadable.
class TFields {
public:
    // Wraps a parsed object by reference, so the object must outlive it. A field set to null reads
    // like a missing one.
    explicit TFields(const TJsonObject& object) : object_(object) {}

    const TJson* Find(std::string_view name) const {
        auto it = object_.find(name);
        return it == object_.end() || std::holds_alternative<std::nullptr_t>(it->second.Value) ? nullptr : &it->second;
    }
    // Missing text reads as empty, a missing number as 0 and a missing list as empty. A present
    // field of another kind throws, which ParseRunRecord turns into a skipped line.
    std::string String(std::string_view name) const {
        const TJson* v = Find(name);
        if (!v) return {};
        if (auto s = std::get_if<std::string>(&v->Value)) return *s;
        throw std::runtime_error(std::string(name) + " is no text");
    }
    double Number(std::string_view name) const {
        const TJson* v = Find(name);
        if (!v) return 0;
        if (auto d = std::get_if<double>(&v->Value)) return *d;
        throw std::runtime_error(std::string(name) + " is no number");
    }
    // Every item of the array must be text; one number among them rejects the whole field.
    std::vector<std::string> Strings(std::string_view name) const {
        const TJson* v = Find(name);
        std::vector<std::string> out;
        if (!v) return out;
        const auto* array = std::get_if<TJsonArray>(&v->Value);
        if (!array) throw std::runtime_error(std::string(name) + " is no list");
        for (const TJson& item : *array) {
            const auto* s = std::get_if<std::string>(&item.Value);
            if (!s) throw std::runtime_error(std::string(name) + " holds something other than text");
            out.push_back(*s);
        }
        return out;
    }
    // An empty or missing time gives nullopt. Text that ParseRecordTime cannot read throws rather
    // than being dropped.
    std::optional<TTimePoint> Time(std::string_view name) const {
        const std::string text = String(name);
        if (text.empty()) return std::nullopt;
        std::optional<TTimePoint> t = ParseRecordTime(text);
        if (!t) throw std::runtime_error(std::string(name) + " is no time: " + text);
        return t;
    }

private:
    const TJsonObject& object_;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Closes a descriptor when it goes out of scope.
struct TFd {
    // Owns one descriptor and closes it at scope exit. -1 stands for none, so a failed open needs
    // no check before destruction, and copying is deleted so no descriptor is closed twice.
    int Value = -1;
    explicit TFd(int fd) : Value(fd) {}
    ~TFd() {
        if (Value >= 0) ::close(Value);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
};

// Throws EHistoryError carrying the action, the path and the text of `error`; callers pass errno
// taken right after the failed call.
[[noreturn]] void FailWith(const std::string& what, const std::string& path, int error) {
    throw EHistoryError(Utf8ToAnsiLenient(what + " " + path + ": " + ErrnoText(error)));
}

bool WriteAll(int fd, std::string_view data) {
    // One write for the whole line: with O_APPEND it lands as one piece; a short
    // write (disk full) is reported, never continued as a second piece that
    // another process's line could split.
    for (;;) {
        // A signal before any byte was written gives EINTR, and the whole line is tried again.
        // After a partial write, the count comes back short instead.
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) != data.size()) {
            // Setting ENOSPC lets FailWith report a short write as a full disk.
            errno = ENOSPC;
            return false;
        }
        return true;
    }
}

// Syncs the folder holding `path` (the current folder when there is no slash), so a created or
// renamed entry survives a crash. Errors opening or syncing the folder are ignored.
void SyncFolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    TFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Value >= 0) ::fsync(dir.Value);
}

// Adds the records of one file to `into`, in file order, plus a warning for each problem; a file
// that does not exist adds nothing. The file is read whole under the lock and parsed only after
// its descriptor, and so the lock, is released at the end of the inner block.
void ReadRecordsOf(const std::string& path, TRunHistory::TReadResult& into) {
    std::string content;
    {
        // O_NONBLOCK keeps an open of a FIFO under that name from hanging before the regular-file
        // check below refuses it.
        TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (fd.Value < 0) {
            if (errno != ENOENT) into.Warnings.push_back(path + ": cannot be read: " + ErrnoText(errno));
            return;
        }
        struct stat st {};
        if (::fstat(fd.Value, &st) != 0 || !S_ISREG(st.st_mode)) {
            into.Warnings.push_back(path + ": is no regular file");
            return;
        }
        // Shared with other readers, never while an appender writes its line.
        while (::flock(fd.Value, LOCK_SH) != 0 && errno == EINTR) {
        }
        // Reads in 64 KiB chunks until end of file. A read error part way returns before parsing,
        // so no record of this file is kept.
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd.Value, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                into.Warnings.push_back(path + ": cannot be read: " + ErrnoText(errno));
                return;
            }
            if (n == 0) break;
            content.append(buffer, static_cast<std::size_t>(n));
        }
    }
    std::size_t start = 0;
    int lineNumber = 0;
    // Line numbers count every line, blank ones included, so a warning's number matches the file.
    while (start < content.size()) {
        ++lineNumber;
        const std::size_t end = content.find('\n', start);
        // Without a final line end, the rest is a torn append; it is skipped and parsing stops,
        // since nothing can follow it.
        if (end == std::string::npos) {
            into.Warnings.push_back(path + ": the last line is incomplete (an append was cut off) and is skipped");
            return;
        }
        const std::string_view line = std::string_view(content).substr(start, end - start);
        start = end + 1;
        // Blank lines are skipped without a warning.
        if (Trim(line).empty()) continue;
        std::string error;
        // An overlong line is rejected before it is parsed.
        if (line.size() > TRunHistory::MaxLineBytes) {
            error = "too long";
        } else if (std::optional<TRunRecord> record = ParseRunRecord(line, &error)) {
            into.Records.push_back(std::move(*record));
            continue;
        }
        into.Warnings.push_back(path + ": line " + std::to_string(lineNumber) + " is skipped: " + error);
    }
}

} // namespace

// ---------------------------------------------------------------- names

const char* OutcomeName(TCycleOutcome outcome) {
    // A value outside the enumeration is written as failed.
    switch (outcome) {
    case TCycleOutcome::Sent: return "sent";
    case TCycleOutcome::Failed: return "failed";
    case TCycleOutcome::NotMailed: return "not-mailed";
    case TCycleOutcome::Running: return "running";
    case TCycleOutcome::Interrupted: return "interrupted";
    }
    return "failed";
}

// None has the empty name, which is also what a missing step field reads as, so lines without a
// step parse as None.
const char* StepName(TCycleStep step) {
    switch (step) {
    case TCycleStep::None: return "";
    case TCycleStep::Connect: return "connect";
    case TCycleStep::Backup: return "backup";
    case TCycleStep::RestoreTest: return "restore-test";
    case TCycleStep::Archive: return "archive";
    case TCycleStep::Upload: return "upload";
    case TCycleStep::Mail: return "mail";
    }
    return "";
}

// Command is written as run.
const char* OriginName(TCycleOrigin origin) {
    switch (origin) {
    case TCycleOrigin::Schedule: return "schedule";
    case TCycleOrigin::CatchUp: return "catch-up";
    case TCycleOrigin::Command: return "run";
    }
    return "schedule";
}

// Each Parse function inverts its Name function by trying every value in turn. An unknown name
// gives nullopt, which ParseRunRecord turns into a rejected line.
std::optional<TCycleOutcome> ParseOutcome(std::string_view name) {
    for (TCycleOutcome o : {TCycleOutcome::Sent, TCycleOutcome::Failed, TCycleOutcome::NotMailed,
                            TCycleOutcome::Running, TCycleOutcome::Interrupted})
        if (name == OutcomeName(o)) return o;
    return std::nullopt;
}

std::optional<TCycleStep> ParseStep(std::string_view name) {
    for (TCycleStep s : {TCycleStep::None, TCycleStep::Connect, TCycleStep::Backup, TCycleStep::RestoreTest,
                         TCycleStep::Archive, TCycleStep::Upload, TCycleStep::Mail})
        if (name == StepName(s)) return s;
    return std::nullopt;
}

std::optional<TCycleOrigin> ParseOrigin(std::string_view name) {
    for (TCycleOrigin o : {TCycleOrigin::Schedule, TCycleOrigin::CatchUp, TCycleOrigin::Command})
        if (name == OriginName(o)) return o;
    return std::nullopt;
}

// ---------------------------------------------------------------- times

std::string FormatRecordTime(TTimePoint t) {
    // Truncates to whole seconds and writes local time with the local UTC offset from tm_gmtoff,
    // dropping any seconds of the offset. An offset of -12600 seconds has magnitude 12600; 12600 /
    // 3600 = 3 and 12600 / 60 % 60 = 30, giving -03:30.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm local {};
    ::localtime_r(&seconds, &local);
    const long offset = local.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                  magnitude / 3600, magnitude / 60 % 60);
    return buffer;
}

// Reads only the form FormatRecordTime writes, or the same with Z. Each field must fill its width
// with digits, and a second of 60 is accepted.
std::optional<TTimePoint> ParseRecordTime(std::string_view text) {
    // "YYYY-MM-DDThh:mm:ss" then "Z" or "+hh:mm" / "-hh:mm".
    auto number = [&](std::size_t at, std::size_t width, int& out) {
        if (at + width > text.size()) return false;
        const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + width, out);
        return ec == std::errc() && end == text.data() + at + width;
    };
    int year, month, day, hour, minute, second;
    // At least 20 characters, so a zone of one character or more follows the seconds at offset 19.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || !number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) ||
        !number(11, 2, hour) || !number(14, 2, minute) || !number(17, 2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    long offset = 0;
    const std::string_view zone = text.substr(19);
    if (zone == "Z") {
        offset = 0;
    } else {
        int oh, om;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !number(20, 2, oh) ||
            !number(23, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // The offset is subtracted below to reach UTC: +08:00 gives 28800, so 10:00 local time
        // maps to 02:00 UTC.
        offset = (oh * 3600L + om * 60L) * (zone[0] == '-' ? -1 : 1);
    }
    const std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Seconds since the epoch in UTC; a second of 60 lands on the first second of the next minute.
    const std::int64_t epoch = days * 86400 + hour * 3600 + minute * 60 + second - offset;
    return TTimePoint(std::chrono::seconds(epoch));
}

// ---------------------------------------------------------------- records

std::string FormatRunRecord(const TRunRecord& r) {
    // Writes the fields in a fixed order with no blanks, and AppendJsonString escapes every line
    // end, so one record is one line. The name helper puts a comma before every field but the
    // first.
    std::string out = "{";
    bool first = true;
    auto name = [&](const char* key) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, key);
        out += ':';
    };
    auto text = [&](const char* key, std::string_view value) {
        name(key);
        AppendJsonString(out, value);
    };
    auto whole = [&](const char* key, std::uint64_t value) {
        name(key);
        out += std::to_string(value);
    };
    auto list = [&](const char* key, const std::vector<std::string>& values) {
        name(key);
        out += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) out += ',';
            AppendJsonString(out, values[i]);
        }
        out += ']';
    };
    text("task", r.TaskName);
    // Negative counts are written as 0, since the field is written as an unsigned whole number.
    whole("recNo", static_cast<std::uint64_t>(r.RecNo < 0 ? 0 : r.RecNo));
    text("origin", OriginName(r.Origin));
    // planned is written as null when there is no planned time, which the reader reads like a
    // missing field.
    name("planned");
    if (r.Planned) AppendJsonString(out, FormatRecordTime(*r.Planned));
    else out += "null";
    text("started", FormatRecordTime(r.Started));
    text("ended", FormatRecordTime(r.Ended));
    text("outcome", OutcomeName(r.Outcome));
    text("step", StepName(r.Step));
    list("databases", r.Databases);
    text("archive", r.Archive);
    whole("archiveBytes", r.ArchiveBytes);
    whole("parts", static_cast<std::uint64_t>(r.Parts < 0 ? 0 : r.Parts));
    list("recipients", r.Recipients);
    list("errors", r.Errors);
    // Fields from here on are written only when they hold something. ParseRunRecord gives each
    // missing one its empty default, so both forms read back alike.
    if (!r.NoticeError.empty()) text("noticeError", r.NoticeError);
    // Records of installations without a bucket stay as they were.
    if (!r.Upload.empty()) {
        text("upload", r.Upload);
        text("uploadUri", r.UploadUri);
        whole("uploadBytes", r.UploadBytes);
        text("sha256", r.Sha256);
    }
    // Records of installations without the restore test stay as they were.
    if (!r.RestoreTest.empty()) text("restoreTest", r.RestoreTest);
    if (!r.Cycle.empty()) text("cycle", r.Cycle);
    if (!r.Runner.empty()) text("runner", r.Runner);
    if (r.ArchiverStarted) text("archiverStarted", FormatRecordTime(*r.ArchiverStarted));
    if (!r.Archivers.empty()) list("archivers", r.Archivers);
    if (!r.Resent.empty()) list("resent", r.Resent);
    if (!r.RemovedUnsent.empty()) list("removedUnsent", r.RemovedUnsent);
    out += '}';
    return out;
}

// Any parse or validation failure throws inside the try and becomes nullopt, with the message in
// `*error` when `error` is given. A line must be an object with a task name, a start time and
// known outcome and step names; every other field may be absent.
std::optional<TRunRecord> ParseRunRecord(std::string_view line, std::string* error) {
    try {
        const TJson document = TJsonReader(line).Document();
        const auto* object = std::get_if<TJsonObject>(&document.Value);
        if (!object) throw std::runtime_error("no object");
        const TFields f(*object);
        TRunRecord r;
        r.TaskName = f.String("task");
        if (r.TaskName.empty()) throw std::runtime_error("no task name");
        // recNo must lie between 0 and 1e9 before the cast to int; a fraction is cut off.
        const double recNo = f.Number("recNo");
        if (recNo < 0 || recNo > 1e9) throw std::runtime_error("recNo out of range");
        r.RecNo = static_cast<int>(recNo);
        const std::string origin = f.String("origin");
        if (!origin.empty()) {
            auto o = ParseOrigin(origin);
            if (!o) throw std::runtime_error("unknown origin: " + origin);
            r.Origin = *o;
        }
        r.Planned = f.Time("planned");
        const std::optional<TTimePoint> started = f.Time("started");
        if (!started) throw std::runtime_error("no start time");
        r.Started = *started;
        // A missing end time takes the start time.
        r.Ended = f.Time("ended").value_or(r.Started);
        // A missing outcome reads as empty text, which names no outcome, so the line is rejected.
        const auto outcome = ParseOutcome(f.String("outcome"));
        if (!outcome) throw std::runtime_error("unknown outcome: " + f.String("outcome"));
        r.Outcome = *outcome;
        const auto step = ParseStep(f.String("step"));
        if (!step) throw std::runtime_error("unknown step: " + f.String("step"));
        r.Step = *step;
        r.Databases = f.Strings("databases");
        r.Archive = f.String("archive");
        const double bytes = f.Number("archiveBytes");
        const double parts = f.Number("parts");
        // 9e15 stays below 2^53, where a double still holds every whole number; parts may be up to
        // a million.
        if (bytes < 0 || bytes > 9e15 || parts < 0 || parts > 1e6) throw std::runtime_error("size out of range");
        r.ArchiveBytes = static_cast<std::uint64_t>(bytes);
        r.Parts = static_cast<int>(parts);
        r.Recipients = f.Strings("recipients");
        r.Errors = f.Strings("errors");
        r.NoticeError = f.String("noticeError");
        r.Upload = f.String("upload");
        // Only empty, uploaded or failed are known upload states.
        if (!r.Upload.empty() && r.Upload != "uploaded" && r.Upload != "failed")
            throw std::runtime_error("unknown upload state: " + r.Upload);
        r.UploadUri = f.String("uploadUri");
        const double uploaded = f.Number("uploadBytes");
        if (uploaded < 0 || uploaded > 9e15) throw std::runtime_error("upload size out of range");
        r.UploadBytes = static_cast<std::uint64_t>(uploaded);
        r.Sha256 = f.String("sha256");
        r.RestoreTest = f.String("restoreTest");
        if (!r.RestoreTest.empty() && r.RestoreTest != "passed" && r.RestoreTest != "failed")
            throw std::runtime_error("unknown restore test result: " + r.RestoreTest);
        r.Cycle = f.String("cycle");
        r.Runner = f.String("runner");
        r.ArchiverStarted = f.Time("archiverStarted");
        r.Archivers = f.Strings("archivers");
        r.Resent = f.Strings("resent");
        r.RemovedUnsent = f.Strings("removedUnsent");
        return r;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- the file

TRunHistory::TRunHistory(std::string path, std::uint64_t rotateAt)
    : path_(path.empty() ? DefaultPath() : std::move(path)), rotateAt_(rotateAt) {}

// history.jsonl in the program's folder, used when the constructor gets an empty path.
std::string TRunHistory::DefaultPath() { return ExeFolder() + "history.jsonl"; }

// Each attempt reopens the file by name, because a rotation, by this process or another, moves the
// file an open descriptor refers to. After 100 attempts without appending, it fails with EAGAIN.
void TRunHistory::Append(const TRunRecord& record) const {
    const std::string line = FormatRunRecord(record) + "\n";
    for (int attempt = 0; attempt < 100; ++attempt) {
        TFd fd(OpenOwnFile(path_, O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY));
        if (fd.Value < 0) FailWith("Cannot open", path_, errno);
        // The lock orders appenders of all processes and keeps rotation from
        // renaming the file under another appender's line.
        while (::flock(fd.Value, LOCK_EX) != 0)
            if (errno != EINTR) FailWith("Cannot lock", path_, errno);
        struct stat opened {}, named {};
        if (::fstat(fd.Value, &opened) != 0) FailWith("Cannot read the state of", path_, errno);
        // Anything but a regular file under the name is refused with EINVAL.
        if (!S_ISREG(opened.st_mode)) FailWith("Refused to append to", path_, EINVAL);
        // Another appender rotated the file while we waited: append to the new one.
        if (::stat(path_.c_str(), &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev)
            continue;
        // Rotation needs a non-empty file, so an empty one takes the line even when the line alone
        // passes rotateAt_, and an oversized record cannot rotate forever. The rename replaces any
        // older file, and the next attempt opens the name again.
        if (opened.st_size > 0 && static_cast<std::uint64_t>(opened.st_size) + line.size() > rotateAt_) {
            if (::rename(path_.c_str(), OlderPath().c_str()) != 0) FailWith("Cannot rotate", path_, errno);
            SyncFolderOf(path_);
            continue;
        }
        // Permission bits beyond those NewFileMode gives for the path are removed by setting the
        // file to exactly that mode.
        if ((opened.st_mode & 0777 & ~NewFileMode(path_)) != 0 && ::fchmod(fd.Value, NewFileMode(path_)) != 0)
            FailWith("Cannot make private", path_, errno);
        std::string data;
        // A line torn by a crash has no line end: end it, so this record stays
        // a line of its own and the reader skips only the torn one.
        char last = '\n';
        // Reads the file's last byte; an empty file counts as ending in a line end.
        if (opened.st_size > 0 && ::pread(fd.Value, &last, 1, opened.st_size - 1) != 1)
            FailWith("Cannot read the end of", path_, errno);
        if (last != '\n') data += '\n';
        data += line;
        if (!WriteAll(fd.Value, data)) FailWith("Cannot append to", path_, errno);
        // The line is synced before returning, so a reported append is on disk.
        if (::fsync(fd.Value) != 0) FailWith("Cannot sync", path_, errno);
        // The first line into an empty file also syncs the folder, so the file's name survives a
        // crash.
        if (opened.st_size == 0) SyncFolderOf(path_);
        return;
    }
    FailWith("Cannot append to", path_, EAGAIN);
}

// Reads the older file before the current one, so records come oldest first. A record with a cycle
// id replaces the earlier one at that id's first position: lines "running", then "sent" for cycle
// c leave one record, sent, where running stood. Records without a cycle id are each kept.
TRunHistory::TReadResult TRunHistory::Read() const {
    TReadResult read;
    ReadRecordsOf(OlderPath(), read);
    ReadRecordsOf(path_, read);
    // The newest line of each cycle, at the place of its first.
    TReadResult result;
    result.Warnings = std::move(read.Warnings);
    std::map<std::string, std::size_t, std::less<>> places;
    for (TRunRecord& record : read.Records) {
        if (!record.Cycle.empty()) {
            const auto [at, fresh] = places.try_emplace(record.Cycle, result.Records.size());
            if (!fresh) {
                result.Records[at->second] = std::move(record);
                continue;
            }
        }
        result.Records.push_back(std::move(record));
    }
    // A running record whose runner is not alive, including one with an empty runner, is shown as
    // interrupted, and its index in Records is added to Interrupted. The file itself is left
    // unchanged.
    for (std::size_t i = 0; i < result.Records.size(); ++i) {
        TRunRecord& record = result.Records[i];
        if (record.Outcome != TCycleOutcome::Running || RunnerAlive(record.Runner)) continue;
        record.Outcome = TCycleOutcome::Interrupted;
        result.Interrupted.push_back(i);
    }
    return result;
}

// ---------------------------------------------------------------- processes

namespace {

// The kernel's identifier of the current boot, trimmed so it compares equal to the one stored in a
// runner.
std::string BootId() {
    std::string id;
    ReadWholeFile("/proc/sys/kernel/random/boot_id", id);
    return std::string(Trim(id));
}

// Field 22 of /proc/<pid>/stat (start time in clock ticks since boot) and the
// state (field 3); false when the process is gone.
bool ProcessStart(int pid, std::string& start, char& state) {
    std::string stat;
    // A non-positive pid or an unreadable stat file means the process is gone.
    if (pid <= 0 || !ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
    // The command name (field 2) may hold blanks and parentheses: count from its end.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::vector<std::string> fields;
    std::size_t at = close + 1;
    // Splits the text after the name at blanks, skipping runs of them: for "12 (a b) S 1 ...",
    // fields[0] is "S".
    while (at < stat.size()) {
        while (at < stat.size() && stat[at] == ' ') ++at;
        const std::size_t end = std::min(stat.find(' ', at), stat.size());
        if (end > at) fields.push_back(stat.substr(at, end - at));
        at = end;
    }
    // fields[0] is field 3 (the state), so field 22 is fields[19].
    if (fields.size() < 20 || fields[0].empty()) return false;
    state = fields[0][0];
    start = fields[19];
    return true;
}

} // namespace

// Gives a process's identity as "<boot id>:<pid>:<start ticks>", or empty text when its stat
// cannot be read. The start time tells a later process that reused the pid apart from this one,
// and the boot id tells apart runs of different boots, whose tick counts start again.
std::string RunnerOf(int pid) {
    std::string start;
    char state = 0;
    if (!ProcessStart(pid, start, state)) return {};
    return BootId() + ":" + std::to_string(pid) + ":" + start;
}

// Splits at the first two colons; the boot id must be the current one, and the pid must be digits
// only. The process counts as alive only while its stat can be read, its state is neither zombie
// (Z) nor dead (X), and its start ticks equal the stored ones.
bool RunnerAlive(std::string_view runner) {
    const auto first = runner.find(':');
    const auto second = first == std::string_view::npos ? first : runner.find(':', first + 1);
    if (second == std::string_view::npos) return false;
    if (runner.substr(0, first) != BootId()) return false;
    int pid = 0;
    const std::string_view pidText = runner.substr(first + 1, second - first - 1);
    const auto [end, ec] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
    if (ec != std::errc() || end != pidText.data() + pidText.size()) return false;
    std::string start;
    char state = 0;
    return ProcessStart(pid, start, state) && state != 'Z' && state != 'X' && start == runner.substr(second + 1);
}
