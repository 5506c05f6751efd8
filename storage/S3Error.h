#pragma once
// The errors of object storage. The text is what the activity log shows after
// "上传失败：": the server's Code and Message when it gave them, otherwise the
// transport's own error, never a bare HTTP status.
#include <string>

#include "platform/Exception.h"

class ES3Error : public Exception {
public:
    // `code`: the server's Code (NoSuchBucket, AccessDenied, ...) or a name of
    // ours for failures found on this side (BadDigest, SizeMismatch, ...).
    ES3Error(std::string code, std::string serverMessage, long httpStatus = 0)
        : Exception(code + (serverMessage.empty() ? std::string() : ": " + serverMessage)), Code(std::move(code)),
          ServerMessage(std::move(serverMessage)), HttpStatus(httpStatus) {}

    std::string Code;
    std::string ServerMessage;
    long HttpStatus; // 0 when the failure was not a server's reply
};

// The connection failed: refused, timed out, TLS, name resolution. Code is
// "Transport"; the text is libcurl's.
class ES3TransportError : public ES3Error {
public:
    explicit ES3TransportError(std::string text) : ES3Error("Transport", std::move(text)) {}
};

// A reply the client cannot read (malformed or oversized XML).
class ES3ReplyError : public ES3Error {
public:
    explicit ES3ReplyError(std::string text) : ES3Error("BadReply", std::move(text)) {}
};

// The transfer was stopped by Cancel() or the configured stop flag.
class ES3Cancelled : public ES3Error {
public:
    ES3Cancelled() : ES3Error("Cancelled", "the transfer was stopped") {}
};

// Settings the client cannot work with (endpoint, address style, ...).
class ES3ConfigError : public ES3Error {
public:
    explicit ES3ConfigError(std::string text) : ES3Error("BadSettings", std::move(text)) {}
};
