/*
 * Uploads one delivered archive to the bucket and records its URI and SHA-256 in the archive. It
 * then presigns a download link when LinkDays is set, and deletes the task's oldest objects beyond
 * Keep. Each stage catches its own exceptions and logs them: a failed upload returns early and
 * leaves UploadError set, while a failed link or cleanup only adds a log line.
 */
#include "pipeline/ArchiveUpload.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/ExceptionReport.h"
#include "platform/ProgramStop.h"

namespace {

struct TTexts {
    AnsiString Uploading = Utf8ToAnsi("正在上传[");
    AnsiString UploadingEnd = Utf8ToAnsi("]到对象存储...");
    AnsiString Uploaded = Utf8ToAnsi("上传完成：");
    const char* UploadedSize = " (%llu 字节)";
    AnsiString Failed = Utf8ToAnsi("上传失败：");
    const char* Expired = "已删除过期备份 %zu 个";
    AnsiString CleanupFailed = Utf8ToAnsi("清理过期备份失败：");
};

const TTexts& Texts() {
    // Built once on first use; the two printf formats stay UTF-8 and are converted only where they
    // are formatted.
    static const TTexts texts;
    return texts;
}

AnsiString Reason(const std::exception& e) {
    return ExceptionMessage(e);
}

// Old archives go only after the new one is safely stored; a listing or a
// deletion that fails leaves the rest for the next cycle.
void DeleteExpired(TS3Client& client, const std::string& prefix, int keep, const std::string& justStored,
                   TActivityLog& log) {
    try {
        // A failed listing deletes nothing. A failed deletion ends the loop, so the remaining keys
        // wait for the next cycle and the count line is not logged.
        const std::vector<std::string> expired = ExpiredKeys(client.List(prefix), keep, justStored);
        for (const std::string& key : expired)
            client.DeleteObject(key);
        if (!expired.empty())
            log.AddLog(Format(Utf8ToAnsi(Texts().Expired).c_str(), expired.size()));
    } catch (const std::exception& e) {
        log.AddLog(Texts().CleanupFailed + Reason(e));
    }
}

} // namespace

std::vector<std::string> ExpiredKeys(const std::vector<TS3Object>& objects, int keep, const std::string& justStored) {
    if (keep <= 0)
        return {};
    std::vector<std::string> keys;
    for (const TS3Object& object : objects)
        keys.push_back(object.Key);
    // Sorted by name, the oldest keys come first. With keep 3 and five keys, the first two remain;
    // if one of them is `justStored`, only the other is returned.
    std::sort(keys.begin(), keys.end());
    if (keys.size() <= static_cast<std::size_t>(keep))
        return {};
    keys.resize(keys.size() - static_cast<std::size_t>(keep));
    std::erase(keys, justStored);
    return keys;
}

void UploadArchive(TDeliveredArchive& archive, const TStorageOptions& options, const AnsiString& taskName,
                   TActivityLog& log) {
    archive.UploadTried = true;
    log.AddLog(Texts().Uploading + Utf8ToAnsiLenient(archive.Name) + Texts().UploadingEnd);
    std::unique_ptr<TS3Client> client;
    std::string key;
    // The stop canceller lives only inside this block, so the presigning and cleanup below run
    // outside its scope.
    try {
        client = std::make_unique<TS3Client>(options.Connection);
        // The program's stop cuts the transfer; a multipart upload is then aborted.
        const TStopCanceller cancel([&client] { client->Cancel(); });
        key = TStorageSettings::ObjectKey(options.Prefix, taskName, archive.Name);
        const TS3UploadResult result = client->UploadFile(archive.Path, key);
        archive.StoredUri = client->ObjectUri(key);
        archive.Sha256 = result.Sha256;
        log.AddLog(Texts().Uploaded + Utf8ToAnsiLenient(archive.StoredUri) +
                   Format(Utf8ToAnsi(Texts().UploadedSize).c_str(), static_cast<unsigned long long>(result.Size)));
    } catch (const std::exception& e) {
        archive.UploadError = AnsiToUtf8Lenient(Reason(e));
        log.AddLog(Texts().Failed + Reason(e));
        return;
    }
    if (options.LinkDays > 0) {
        try {
            // LinkDays 7 asks for a link valid for 168 hours.
            archive.Link = client->PresignGet(key, std::chrono::hours(24) * options.LinkDays);
            archive.LinkDays = options.LinkDays;
        } catch (const std::exception& e) {
            log.AddLog(Utf8ToAnsi("下载链接无法生成：") + Reason(e));
        }
    }
    DeleteExpired(*client, TStorageSettings::TaskPrefix(options.Prefix, taskName), options.Keep, key, log);
}
