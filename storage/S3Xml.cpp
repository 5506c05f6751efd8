/*
 * Reads the S3 API's XML replies with expat, one whole buffer per call. Parse keeps a stack of
 * element names and a matching stack of text buffers in a TParseState. Each reader gives two
 * lambdas: Start is called with the path as an element opens, and End with the path and that
 * element's own text as it closes. Any failure is recorded once in Failure and stops expat, and
 * Parse then raises ES3ReplyError. ParseListObjectsReply and ParseCompleteMultipartReply hand an
 * <Error> root to ParseErrorReply and raise ES3Error with its Code.
 */
#include "storage/S3Xml.h"

#include <expat.h>

#include <charconv>
#include <functional>
#include <memory>

namespace {

// Deeper documents are refused: no reply of the API nests beyond four levels.
constexpr std::size_t MaxDepth = 16;

struct TXmlEvents {
    // Called at each element's start with the path of names (root first).
    std::function<void(const std::vector<std::string>&)> Start;
    // Called at each element's end with its path and its own text.
    std::function<void(const std::vector<std::string>&, const std::string&)> End;
};

// Parse owns this on its stack for the length of one XML_Parse call; the handlers reach it through
// expat's user data. Path and Texts always have the same length, one entry per open element.
struct TParseState {
    TXmlEvents* Events;
    std::vector<std::string> Path;
    std::vector<std::string> Texts;
    std::string Failure;
    XML_Parser Parser;
};

// Element name without a namespace prefix.
std::string LocalName(const XML_Char* name) {
    std::string_view text(name);
    // Example: "s3:Key" gives "Key", and "Key" stays "Key".
    const auto colon = text.rfind(':');
    return std::string(colon == std::string_view::npos ? text : text.substr(colon + 1));
}

// Only the first reason is kept, so a later handler call cannot replace it. Stopping without
// resume makes XML_Parse return an error, and Parse reports Failure before it reads expat's own
// error code.
void Stop(TParseState& state, std::string reason) {
    if (state.Failure.empty()) state.Failure = std::move(reason);
    XML_StopParser(state.Parser, XML_FALSE);
}

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char**) {
    auto& state = *static_cast<TParseState*>(data);
    if (!state.Failure.empty()) return;
    // Path holds at most 16 names. An element opening at a depth of 17 stops the parse.
    if (state.Path.size() >= MaxDepth) return Stop(state, "elements nested too deep");
    state.Path.push_back(LocalName(name));
    // Each element gets a fresh buffer, so a child's text never lands in its parent's.
    state.Texts.emplace_back();
    if (state.Events->Start) state.Events->Start(state.Path);
}

void XMLCALL OnEnd(void* data, const XML_Char*) {
    auto& state = *static_cast<TParseState*>(data);
    // Ends that arrive after a failure are ignored, so Path and Texts are not popped past what was
    // pushed.
    if (!state.Failure.empty() || state.Path.empty()) return;
    // A reader's End may throw, for example ReadSize on a bad <Size>. The exception is caught here
    // rather than let through expat's C frames. Its text becomes the failure that Parse raises
    // after XML_Parse returns.
    try {
        if (state.Events->End) state.Events->End(state.Path, state.Texts.back());
    } catch (const std::exception& error) {
        return Stop(state, error.what());
    }
    state.Path.pop_back();
    state.Texts.pop_back();
}

// Expat may deliver one element's text in several pieces, so the pieces are appended. Text outside
// any element is dropped.
void XMLCALL OnText(void* data, const XML_Char* text, int length) {
    auto& state = *static_cast<TParseState*>(data);
    if (!state.Failure.empty() || state.Texts.empty()) return;
    state.Texts.back().append(text, static_cast<std::size_t>(length));
}

// Any DOCTYPE stops the parse at once. Without one, no entity can be declared that would expand a
// small reply.
void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    Stop(*static_cast<TParseState*>(data), "a document type declaration");
}

void XMLCALL OnEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                      const XML_Char*, const XML_Char*) {
    Stop(*static_cast<TParseState*>(data), "an entity declaration");
}

struct TParserDeleter {
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

// Parses `xml` whole, raising ES3ReplyError with `what` and the reason.
void Parse(std::string_view xml, TXmlEvents& events, const char* what) {
    // The bound is checked before a parser exists. It also keeps the static_cast<int> below within
    // int's range.
    if (xml.size() > MaxS3ReplySize)
        throw ES3ReplyError(std::string(what) + " larger than " + std::to_string(MaxS3ReplySize) + " bytes");
    std::unique_ptr<XML_ParserStruct, TParserDeleter> parser(XML_ParserCreate("UTF-8"));
    if (!parser) throw ES3ReplyError("out of memory reading " + std::string(what));
    TParseState state {&events, {}, {}, {}, parser.get()};
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser.get(), OnText);
    XML_SetStartDoctypeDeclHandler(parser.get(), OnDoctype);
    XML_SetEntityDeclHandler(parser.get(), OnEntity);
    // XML_TRUE marks this buffer as the whole document, so a truncated reply fails here instead of
    // waiting for more input.
    const XML_Status status = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
    if (!state.Failure.empty()) throw ES3ReplyError(std::string(what) + ": " + state.Failure);
    if (status != XML_STATUS_OK)
        throw ES3ReplyError(std::string(what) + " is no well-formed XML: " +
                            XML_ErrorString(XML_GetErrorCode(parser.get())) + " at line " +
                            std::to_string(XML_GetCurrentLineNumber(parser.get())));
}

std::uint64_t ReadSize(const std::string& text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The text must be a number and nothing else. "12" passes, while "", "12 " and "-1" raise. A
    // value beyond uint64 also fails through from_chars' error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw ES3ReplyError("an object size that is no number: \"" + text.substr(0, 40) + "\"");
    return value;
}

std::string Unquoted(const std::string& etag) {
    // Example: "\"abc\"" gives abc. A lone quote, or text quoted on one side only, is returned as
    // it came.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag.substr(1, etag.size() - 2);
    return etag;
}

// True only for an exact match of depth and names. Example: {"ListBucketResult","IsTruncated"}
// matches that path but not a deeper one under IsTruncated.
bool Is(const std::vector<std::string>& path, std::initializer_list<const char*> names) {
    if (path.size() != names.size()) return false;
    std::size_t i = 0;
    for (const char* name : names)
        if (path[i++] != name) return false;
    return true;
}

void RequireRoot(const std::string& root, const char* expected, const char* what) {
    if (root != expected)
        throw ES3ReplyError(std::string(what) + " has root element <" + root.substr(0, 60) + ">, not <" + expected + ">");
}

} // namespace

TS3ListPage ParseListObjectsReply(std::string_view xml) {
    TS3ListPage page;
    std::string root;
    TXmlEvents events;
    events.Start = [&](const std::vector<std::string>& path) {
        if (path.size() == 1) root = path[0];
        // A new object is opened as each <Contents> starts, so the End calls for its children fill
        // page.Objects.back().
        if (Is(path, {"ListBucketResult", "Contents"})) page.Objects.emplace_back();
    };
    events.End = [&](const std::vector<std::string>& path, const std::string& text) {
        // Depth 3 is checked first, so an End directly under ListBucketResult never touches back()
        // when no Contents has been seen.
        if (path.size() == 3 && path[0] == "ListBucketResult" && path[1] == "Contents") {
            TS3Object& object = page.Objects.back();
            if (path[2] == "Key") object.Key = text;
            else if (path[2] == "Size") object.Size = ReadSize(text);
            else if (path[2] == "LastModified") object.LastModified = text;
            else if (path[2] == "ETag") object.ETag = Unquoted(text);
        } else if (Is(path, {"ListBucketResult", "IsTruncated"})) {
            page.IsTruncated = text == "true";
        } else if (Is(path, {"ListBucketResult", "NextContinuationToken"})) {
            page.NextContinuationToken = text;
        }
    };
    Parse(xml, events, "the object listing");
    // The parse succeeded yet no root element was recorded.
    if (root.empty()) throw ES3ReplyError("the object listing is empty");
    // An <Error> body is reported with the server's Code and Message, or with "Error" when that
    // body cannot be read.
    if (root == "Error") {
        const auto error = ParseErrorReply(xml);
        throw ES3Error(error ? error->Code : "Error", error ? error->Message : "");
    }
    RequireRoot(root, "ListBucketResult", "the object listing");
    for (const TS3Object& object : page.Objects)
        if (object.Key.empty()) throw ES3ReplyError("the object listing has an entry without a key");
    if (page.IsTruncated && page.NextContinuationToken.empty())
        throw ES3ReplyError("the object listing is truncated but gives no continuation token");
    // A complete listing always returns an empty token, even when the server sent one. Callers can
    // stop on an empty token.
    if (!page.IsTruncated) page.NextContinuationToken.clear();
    return page;
}

std::optional<TS3ErrorReply> ParseErrorReply(std::string_view xml) noexcept {
    try {
        TS3ErrorReply reply;
        std::string root;
        TXmlEvents events;
        events.Start = [&](const std::vector<std::string>& path) {
            if (path.size() == 1) root = path[0];
        };
        events.End = [&](const std::vector<std::string>& path, const std::string& text) {
            if (Is(path, {"Error", "Code"})) reply.Code = text;
            else if (Is(path, {"Error", "Message"})) reply.Message = text;
            else if (Is(path, {"Error", "RequestId"})) reply.RequestId = text;
        };
        Parse(xml, events, "the error reply");
        // A body with another root, or an <Error> without <Code>, counts as no error reply.
        if (root != "Error" || reply.Code.empty()) return std::nullopt;
        // The text goes into a log line: no line breaks or control characters.
        for (std::string* field : {&reply.Code, &reply.Message, &reply.RequestId}) {
            // Bytes 0 to 31 (newline, tab, carriage return and the rest) become spaces. Bytes of
            // 128 and above are kept, so UTF-8 text survives.
            for (char& c : *field)
                if (static_cast<unsigned char>(c) < 32) c = ' ';
            if (field->size() > 512) field->resize(512);
        }
        return reply;
    } catch (...) {
        return std::nullopt;
    }
}

std::string ParseInitiateMultipartReply(std::string_view xml) {
    std::string root, uploadId;
    TXmlEvents events;
    events.Start = [&](const std::vector<std::string>& path) {
        if (path.size() == 1) root = path[0];
    };
    events.End = [&](const std::vector<std::string>& path, const std::string& text) {
        if (Is(path, {"InitiateMultipartUploadResult", "UploadId"})) uploadId = text;
    };
    // A reply with no <ETag> is accepted and returns an empty string.
    Parse(xml, events, "the multipart upload's start reply");
    RequireRoot(root, "InitiateMultipartUploadResult", "the multipart upload's start reply");
    if (uploadId.empty()) throw ES3ReplyError("the multipart upload's start reply gives no UploadId");
    return uploadId;
}

std::string ParseCompleteMultipartReply(std::string_view xml) {
    std::string root, etag;
    TXmlEvents events;
    events.Start = [&](const std::vector<std::string>& path) {
        if (path.size() == 1) root = path[0];
    };
    events.End = [&](const std::vector<std::string>& path, const std::string& text) {
        if (Is(path, {"CompleteMultipartUploadResult", "ETag"})) etag = Unquoted(text);
    };
    Parse(xml, events, "the multipart upload's completion reply");
    if (root == "Error") {
        const auto error = ParseErrorReply(xml);
        // "InternalError" stands in when the <Error> body gives no readable Code.
        throw ES3Error(error ? error->Code : "InternalError", error ? error->Message : "");
    }
    RequireRoot(root, "CompleteMultipartUploadResult", "the multipart upload's completion reply");
    return etag;
}

// Quotes are left alone because the result goes only into element content, not attribute values.
// Example: "a<b&c" gives "a&lt;b&amp;c".
std::string XmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}
