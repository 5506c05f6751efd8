/*
 * Tries a bucket end to end with one uniquely named test object. CheckStorage puts it, reads it
 * back, lists it and deletes it, and StorageCheckText turns the outcome into one line. The
 * variable `step` holds the label of the step in progress, so the single outer catch can prefix
 * the error with the step that failed. Any failure after the put deletes the object before the
 * error is passed on.
 */
#include "settings/StorageCheck.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <random>

#include "platform/ExceptionReport.h"

namespace {

// Unique among checks run side by side (two machines sharing one bucket).
std::string CheckObjectName() {
    char host[64] = {};
    // The buffer is zeroed and gethostname may fill all but its last byte, so the name always ends
    // in a zero; on failure the host part is empty.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    std::string name = ".quorvel-check-";
    for (const char* c = host; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) || *c == '-' || *c == '.' ? *c : '_';
    std::random_device random;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Process id, milliseconds since the epoch and a random number follow, so two checks on one
    // host within the same millisecond still get different names.
    name += "-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) + "-" +
            std::to_string(random());
    return name;
}

std::string Why(const std::exception& e) { return AnsiToUtf8Lenient(ExceptionMessage(e)); }

} // namespace

TStorageCheckResult CheckStorage(const TStorageOptions& options) {
    TStorageCheckResult result;
    const char* step = "对象存储设置有误";
    std::string key;
    try {
        TS3Client client(options.Connection);
        // The key is built inside the try, so a Prefix that cannot be converted is reported under
        // the first step label.
        key = AnsiToUtf8(options.Prefix) + CheckObjectName();
        // Uri is set before the put, so a failed result still names the object.
        result.Uri = client.ObjectUri(key);
        const std::string content = "quorvel storage check " + key + "\n";
        step = "写入测试对象失败";
        client.PutObject(key, content);
        try {
            step = "读回测试对象失败";
            if (client.GetObject(key, content.size() + 1) != content)
                throw ES3Error("BadContent", "the object read back differs from the one written");
            step = "列出测试对象失败";
            const std::vector<TS3Object> listed = client.List(key);
            // The listing must contain this exact key; entries with other keys do not count.
            if (std::none_of(listed.begin(), listed.end(), [&](const TS3Object& o) { return o.Key == key; }))
                throw ES3Error("NotListed", "the object written is missing from the bucket's listing");
        } catch (...) {
            // The test object is never left behind when a later step fails.
            try {
                // A failure of this cleanup delete is swallowed, so the error passed on is the one
                // of the failed step.
                client.DeleteObject(key);
            } catch (const std::exception&) {
            }
            throw;
        }
        step = "删除测试对象失败";
        client.DeleteObject(key);
        result.Ok = true;
    } catch (const std::exception& e) {
        result.Reason = std::string(step) + "：" + Why(e);
    }
    return result;
}

std::string StorageCheckText(const TStorageCheckResult& result) {
    if (result.Ok) return "对象存储测试成功：" + result.Uri + " 已写入、读回、列出并删除";
    return "对象存储测试失败：" + result.Reason;
}
