#pragma once
// One archive on its way out, handed to each destination in turn (the bucket,
// then the mail): what they need to know of it, and what the bucket did with
// it, which the mail then reports.
#include <cstdint>
#include <string>

struct TDeliveredArchive {
    std::string Path;       // file system path
    std::string Name;       // its file name
    std::uint64_t Size = 0;
    bool Encrypted = false; // the archiver got a password

    // Filled in by the upload.
    bool UploadTried = false; // a bucket is configured
    std::string StoredUri;    // s3://bucket/key once the bucket has it
    std::string Sha256;       // of the file, lower-case hex, once stored
    std::string Link;         // a presigned download link; empty: none
    int LinkDays = 0;
    std::string UploadError;  // why the bucket does not have it (UTF-8)

    bool Stored() const { return !StoredUri.empty(); }
    // Every configured destination but the mail has it: the file may go
    // once the mail is done with it.
    bool StoredWhereverAsked() const { return !UploadTried || Stored(); }
};
