#include "pipeline/MailDelivery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "pipeline/ArchiveMessage.h"
#include "pipeline/ArchiveVolumes.h"
#include "platform/Files.h"

namespace fs = std::filesystem;

namespace {

struct TTexts {
    const char* Splitting = "压缩包超过邮件大小限制(%llu 字节)，分为 %zu 卷发送";
    const char* SendingVolume = "发送分卷 %zu/%zu...";
    AnsiString VolumesSent = Utf8ToAnsi("已发送的分卷：");
    AnsiString NoVolumeSent = Utf8ToAnsi("无");
    AnsiString Stored = Utf8ToAnsi("对象存储：");
    AnsiString Sha256 = Utf8ToAnsi("SHA-256：");
    const char* Link = "下载链接(%d天内有效)：";
    AnsiString UploadFailed = Utf8ToAnsi("对象存储上传失败：");
    AnsiString LinkOnly = Utf8ToAnsi("压缩包超过邮件大小限制，未附在邮件中，请从对象存储下载");
};

const TTexts& Texts() {
    static const TTexts texts;
    return texts;
}

// An empty file of a chosen size under a private temporary folder, named as a
// volume will be: what its mail measures is what the volume's mail will.
class TVolumeProbe {
public:
    TVolumeProbe() {
        std::string pattern = (fs::temp_directory_path() / "quorvel-volume-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw EVolumeError(Utf8ToAnsiLenient("Cannot make a temporary folder: " + ErrnoText(errno)));
        folder_ = pattern;
    }
    ~TVolumeProbe() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    TVolumeProbe(const TVolumeProbe&) = delete;
    TVolumeProbe& operator=(const TVolumeProbe&) = delete;

    // The stand-in for the archive `archiveName`, whose volume `n` gets `size` bytes.
    std::string Archive(const std::string& archiveName, std::size_t n, std::uint64_t size) const {
        const std::string archive = folder_ + "/" + archiveName;
        const std::string volume = VolumeName(archive, n);
        const int fd = ::open(volume.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
        const int error = errno;
        if (fd >= 0) ::close(fd);
        if (!sized) throw EVolumeError(Utf8ToAnsiLenient("Cannot measure volume " + volume + ": " + ErrnoText(error)));
        return archive;
    }

private:
    std::string folder_;
};

// The size of the volumes of `archivePath` (`size` bytes) whose mails, as
// `makeMail` builds them for volume n of N of an archive path, stay within
// `limit`. The count's digits lengthen subject and body, so the size is
// measured again with the count it gives until that count is not larger.
std::uint64_t VolumePartSize(const std::string& archivePath, std::uint64_t size, std::uint64_t limit,
                             const std::function<TIdMessage(const std::string&, std::size_t, std::size_t)>& makeMail) {
    const std::uint64_t budget = limit > VolumeHeaderMargin ? limit - VolumeHeaderMargin : 0;
    const std::string name = fs::path(archivePath).filename().string();
    const TVolumeProbe probe;
    std::size_t count = 2;
    for (;;) {
        const std::uint64_t part = LargestFittingPart(budget, size, [&](std::uint64_t partSize) {
            TIdMessage mail = makeMail(probe.Archive(name, count, partSize), count, count);
            return EncodedMessageSize(mail);
        });
        if (part == 0)
            throw EVolumeError(Format("No volume of the archive fits the mail size limit of %llu bytes",
                                      static_cast<unsigned long long>(limit)));
        const std::size_t needed = VolumeCount(size, part);
        if (needed <= count) return part;
        count = needed;
    }
}

} // namespace

std::vector<AnsiString> TMailDelivery::StorageLines(const TDeliveredArchive& archive) {
    std::vector<AnsiString> lines;
    if (archive.Stored()) {
        lines.push_back(Texts().Stored + Utf8ToAnsiLenient(archive.StoredUri));
        lines.push_back(Texts().Sha256 + archive.Sha256);
        // The link stays on one line: a reader must be able to click it whole.
        if (!archive.Link.empty())
            lines.push_back(Format(Utf8ToAnsi(Texts().Link).c_str(), archive.LinkDays) + archive.Link);
    } else if (!archive.UploadError.empty()) {
        lines.push_back(Texts().UploadFailed + Utf8ToAnsiLenient(archive.UploadError));
    }
    return lines;
}

TMailDelivery::TResult TMailDelivery::Send(const TDeliveredArchive& archive, const TTaskRecord& task,
                                           const TIdEMailAddressItem& sender, TMailArchive mode,
                                           const TLocalDateTime& now) {
    const AnsiString ansiPath = Utf8ToAnsi(archive.Path);
    TArchiveMailOptions options;
    options.Encrypted = archive.Encrypted;
    options.StorageLines = StorageLines(archive);
    auto makeMail = [&](const std::string& path, std::size_t n, std::size_t count) {
        TArchiveMailOptions o = options;
        o.Volume = n;
        o.Volumes = count;
        return MakeArchiveMessage(task, sender, Utf8ToAnsi(path), now, o);
    };
    // Without the bucket's copy the mail is the only way out: attached as ever.
    if (!archive.Stored())
        mode = TMailArchive::Always;

    TIdMessage whole = MakeArchiveMessage(task, sender, ansiPath, now, options);
    const bool fits = limit_ == 0 || EncodedMessageSize(whole) + VolumeHeaderMargin <= limit_;
    if (mode == TMailArchive::Never || (mode == TMailArchive::Fits && !fits)) {
        options.Attach = false;
        if (mode == TMailArchive::Fits)
            options.StorageLines.insert(options.StorageLines.begin(), Texts().LinkOnly);
        TIdMessage report = MakeArchiveMessage(task, sender, ansiPath, now, options);
        mail_.Send(report);
        return {false, 1};
    }
    if (fits) {
        mail_.Send(whole);
        return {true, 1};
    }
    const std::vector<std::string> volumes =
        SplitArchive(archive.Path, VolumePartSize(archive.Path, archive.Size, limit_, makeMail));
    const std::size_t count = volumes.size();
    log_.AddLog(Format(Utf8ToAnsi(Texts().Splitting).c_str(), static_cast<unsigned long long>(limit_), count));
    AnsiString sent;
    try {
        for (std::size_t n = 1; n <= count; ++n) {
            log_.AddLog(Format(Utf8ToAnsi(Texts().SendingVolume).c_str(), n, count));
            TIdMessage message = makeMail(archive.Path, n, count);
            mail_.Send(message);
            if (!sent.empty())
                sent += ' ';
            sent += std::to_string(n) + "/" + std::to_string(count);
        }
    } catch (...) {
        // Every part stays, so the set can still be completed by hand.
        log_.AddLog(Texts().VolumesSent + (sent.empty() ? Texts().NoVolumeSent : sent));
        throw;
    }
    RemoveFiles(volumes);
    // Parts of an earlier, larger set of this archive (a failed send under
    // another limit) would otherwise stay forever.
    for (std::size_t n = count + 1; FileExists(VolumeName(archive.Path, n)); ++n)
        RemoveFiles({VolumeName(archive.Path, n)});
    return {true, count};
}
