#pragma once
// The check of a bucket behind "quorvelctl storage test" and the settings
// dialog's "测试" button: one small object written, read back, listed and
// deleted with the given settings, so that every right a cycle needs (put, get,
// list, delete for Keep) is tried before a night depends on it.
#include <string>

#include "settings/StorageSettings.h"

struct TStorageCheckResult {
    bool Ok = false;
    std::string Uri;    // s3://bucket/key of the test object
    std::string Reason; // UTF-8: the failed step and the server's Code and Message
};

// The object goes under <Prefix> with a name of its own and is deleted again,
// also after a failed read or listing. `options` must have a bucket.
TStorageCheckResult CheckStorage(const TStorageOptions& options);

// The result as one line for a person, in Chinese (UTF-8).
std::string StorageCheckText(const TStorageCheckResult& result);
