#include "archiver/ZipArchiver.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "archiver/BlockCompressor.h"
#include "archiver/FileFeed.h"
#include "archiver/ZipWriter.h"

namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

// The temporary file beside the final name; removed unless Commit succeeded.
class TTemporaryArchive {
public:
    explicit TTemporaryArchive(const std::string& finalPath) : FFinal(finalPath) {
        auto slash = finalPath.find_last_of('/');
        std::string folder = slash == std::string::npos ? "." : finalPath.substr(0, slash == 0 ? 1 : slash);
        std::string base = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
        FFolder = folder;
        // A leading dot and a suffix after ".zip": nothing looking for "*.zip" takes it.
        std::string pattern = (slash == std::string::npos ? std::string() : finalPath.substr(0, slash + 1)) + "." +
                              base + ".part.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        Fd = ::mkostemp(name.data(), O_CLOEXEC); // mode 0600
        if (Fd < 0) throw EArchiverError(aeCreateError, "cannot create the archive in " + folder + ": " + ErrnoText(errno));
        FPath = name.data();
    }
    ~TTemporaryArchive() {
        if (Fd >= 0) ::close(Fd);
        if (!FCommitted) ::unlink(FPath.c_str());
    }
    TTemporaryArchive(const TTemporaryArchive&) = delete;
    TTemporaryArchive& operator=(const TTemporaryArchive&) = delete;

    // Flushes the bytes to the disk and gives them the final name, never over an existing file.
    void Commit() {
        if (::fsync(Fd) != 0) throw EArchiverError(aeWriteError, "cannot write " + FFinal + ": " + ErrnoText(errno));
        int fd = std::exchange(Fd, -1);
        if (::close(fd) != 0) throw EArchiverError(aeWriteError, "cannot write " + FFinal + ": " + ErrnoText(errno));
        if (::renameat2(AT_FDCWD, FPath.c_str(), AT_FDCWD, FFinal.c_str(), RENAME_NOREPLACE) != 0) {
            int error = errno;
            if (error == EEXIST) throw EArchiverError(aeCreateError, FFinal + " already exists; it is left as it is");
            if (error != EINVAL && error != ENOSYS)
                throw EArchiverError(aeCreateError, "cannot rename the archive to " + FFinal + ": " + ErrnoText(error));
            // A file system without the no-replace rename: a hard link refuses to replace as well.
            if (::link(FPath.c_str(), FFinal.c_str()) != 0) {
                error = errno;
                if (error == EEXIST) throw EArchiverError(aeCreateError, FFinal + " already exists; it is left as it is");
                throw EArchiverError(aeCreateError, "cannot rename the archive to " + FFinal + ": " + ErrnoText(error));
            }
            ::unlink(FPath.c_str());
        }
        FCommitted = true;
        // The rename itself reaches the disk with the folder.
        int dir = ::open(FFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }

    int Fd{-1};

private:
    std::string FFinal, FFolder, FPath;
    bool FCommitted{};
};

} // namespace


namespace {

// One step of the archive in the order of its bytes. The files' blocks are
// compressed out of order on the workers; the steps put them back in order.
struct TStep {
    enum TKind { skBegin, skData, skEnd };
    TKind Kind{skBegin};
    std::shared_ptr<TZipEntry> Entry;
    std::uint64_t ExpectedSize{};
    std::shared_ptr<TBlockJob> Job;
    bool FeedBuffer{}; // Job->Input is a buffer of the feed, to give back
    std::size_t Bytes{}; // of memory the job holds while in flight
};

class TPacker {
public:
    TPacker(TZipWriter& writer, TFileFeed& feed, unsigned threads, const std::atomic<bool>& interrupted)
        : FWriter(writer), FFeed(feed), FInterrupted(interrupted), FCompressor(threads, TZipArchiver::CompressionLevel),
          FMaxJobs(std::max(4u, 4 * threads)) {}

    void Entry(const TFeedItem& item) {
        auto entry = std::make_shared<TZipEntry>();
        entry->Name = item.Name;
        entry->Mode = item.Status.st_mode;
        entry->ModTime = item.Status.st_mtime;
        entry->Method = TZipWriter::MethodStored;
        if (S_ISREG(item.Status.st_mode)) {
            // The method is chosen when the first bytes are seen.
            FFile = entry;
            FFileSize = static_cast<std::uint64_t>(item.Status.st_size);
            FDecided = false;
            return;
        }
        Push({TStep::skBegin, entry, item.LinkTarget.size(), nullptr, false});
        if (S_ISLNK(item.Status.st_mode)) {
            auto job = std::make_shared<TBlockJob>();
            job->Mode = TBlockJob::bmCrcOnly;
            job->Input.assign(item.LinkTarget.begin(), item.LinkTarget.end());
            job->Size = job->Input.size();
            Submit({TStep::skData, entry, 0, job, false});
        }
        Push({TStep::skEnd, entry, 0, nullptr, false});
    }

    void Data(std::vector<char>&& buffer, std::size_t size) {
        if (!FDecided) Decide(buffer.data(), size);
        if (FFile->Method == TZipWriter::MethodStored) {
            auto job = std::make_shared<TBlockJob>();
            job->Mode = TBlockJob::bmCrcOnly;
            job->Input = std::move(buffer);
            job->Size = size;
            Submit({TStep::skData, FFile, 0, job, true});
            return;
        }
        const char* p = buffer.data();
        std::size_t left = size;
        while (left > 0) {
            if (!FBuilding) StartBlock();
            const std::size_t room = TBlockCompressor::BlockSize - FBuilding->Size;
            const std::size_t n = std::min(left, room);
            FBuilding->Input.insert(FBuilding->Input.end(), p, p + n);
            FBuilding->Size += n;
            p += n;
            left -= n;
            if (FBuilding->Size == TBlockCompressor::BlockSize) SubmitBlock(false);
        }
        FFeed.Recycle(std::move(buffer));
    }

    void EndOfFile() {
        if (!FDecided) Decide(nullptr, 0);
        if (FFile->Method == TZipWriter::MethodDeflated) {
            // The rest, possibly nothing, as the block that ends the deflate stream.
            if (!FBuilding) StartBlock();
            SubmitBlock(true);
        }
        Push({TStep::skEnd, FFile, 0, nullptr, false});
        FFile.reset();
        FWindow.clear();
    }

    // Writes every step; then nothing is in flight.
    void Drain() {
        while (!FSteps.empty()) Advance(true);
    }

private:
    void Decide(const char* data, std::size_t size) {
        // Backups compressed or encrypted by the server look random from their
        // first blocks on; such a file is stored, as deflating it gains nothing.
        bool random = size > 0;
        for (std::size_t at = 0; random && at < size; at += TBlockCompressor::BlockSize)
            random = TBlockCompressor::LooksIncompressible(data + at, std::min(TBlockCompressor::BlockSize, size - at));
        FFile->Method = random || FFileSize == 0 ? TZipWriter::MethodStored : TZipWriter::MethodDeflated;
        FDecided = true;
        Push({TStep::skBegin, FFile, FFileSize, nullptr, false});
    }

    void StartBlock() {
        FBuilding = std::make_shared<TBlockJob>();
        FBuilding->Input.reserve(FWindow.size() + TBlockCompressor::BlockSize);
        FBuilding->Input.assign(FWindow.begin(), FWindow.end());
        FBuilding->DictionarySize = FWindow.size();
    }

    void SubmitBlock(bool final) {
        FBuilding->Final = final;
        const std::size_t keep = std::min(FBuilding->Input.size(), TBlockCompressor::WindowSize);
        FWindow.assign(FBuilding->Input.end() - static_cast<std::ptrdiff_t>(keep), FBuilding->Input.end());
        Submit({TStep::skData, FFile, 0, std::move(FBuilding), false});
        FBuilding.reset();
    }

    void Push(TStep&& step) {
        FSteps.push_back(std::move(step));
        // Headers and ends go out as soon as everything before them has.
        while (!FSteps.empty() && Advance(false)) {
        }
    }

    void Submit(TStep&& step) {
        FCompressor.Submit(step.Job);
        FInFlight += 1;
        step.Bytes = step.Job->Input.capacity() + step.Job->Size;
        FInFlightBytes += step.Bytes;
        FSteps.push_back(std::move(step));
        // Memory stays bounded: past the limits the oldest block is waited for.
        while (FInFlight > 0 && (FInFlight >= FMaxJobs || FInFlightBytes >= MaxInFlightBytes)) Advance(true);
        while (!FSteps.empty() && Advance(false)) {
        }
    }

    // Writes the first step when it is ready (or waits for it when `wait`); false when it is not.
    bool Advance(bool wait) {
        TStep& step = FSteps.front();
        switch (step.Kind) {
        case TStep::skBegin:
            FWriter.BeginEntry(*step.Entry, step.ExpectedSize);
            break;
        case TStep::skEnd:
            FWriter.EndEntry(*step.Entry);
            break;
        case TStep::skData: {
            TBlockJob& job = *step.Job;
            while (!FCompressor.WaitFor(job, wait ? 50 : 0)) {
                if (FInterrupted.load()) throw EArchiverError(aeInterrupted, "interrupted");
                if (!wait) return false;
            }
            if (!job.Error.empty()) throw EArchiverError(aeFatal, "compressing " + step.Entry->Name + ": " + job.Error);
            TZipEntry& entry = *step.Entry;
            entry.Crc = static_cast<std::uint32_t>(crc32_combine(entry.Crc, job.Crc, static_cast<z_off_t>(job.Size)));
            entry.Size += job.Size;
            if (job.Mode == TBlockJob::bmDeflate) FWriter.WriteData(entry, job.Output.data(), job.Output.size());
            else FWriter.WriteData(entry, job.Input.data(), job.Size);
            FInFlight -= 1;
            FInFlightBytes -= step.Bytes;
            if (step.FeedBuffer) FFeed.Recycle(std::move(job.Input));
            break;
        }
        }
        FSteps.pop_front();
        return true;
    }

    static constexpr std::size_t MaxInFlightBytes = 16 << 20;

    TZipWriter& FWriter;
    TFileFeed& FFeed;
    const std::atomic<bool>& FInterrupted;
    TBlockCompressor FCompressor;
    const std::size_t FMaxJobs;
    std::deque<TStep> FSteps;
    std::size_t FInFlight{}, FInFlightBytes{};
    // The file being read.
    std::shared_ptr<TZipEntry> FFile;
    std::uint64_t FFileSize{};
    bool FDecided{};
    std::shared_ptr<TBlockJob> FBuilding; // its next block
    std::vector<char> FWindow;            // its last 32 KiB so far
};

} // namespace

TZipArchiver::TZipArchiver(TArchiveRequest request, std::string password, std::function<void(const std::string&)> warn,
                           unsigned threads)
    : FRequest(std::move(request)), FPassword(std::move(password)), FWarn(std::move(warn)), FThreads(threads) {}

TZipArchiver::~TZipArchiver() { ::explicit_bzero(FPassword.data(), FPassword.size()); }

TArchiverExit TZipArchiver::Run(const std::string& archivePath, const std::atomic<bool>& interrupted) {
    for (const TArchiveSource& source : FRequest.Sources)
        if (struct stat st {}; ::stat(source.Path.c_str(), &st) != 0)
            throw EArchiverError(aeNoFiles, "cannot find " + source.Path + ": " + ErrnoText(errno));
    // Fail before any work when the name is taken; the rename checks again at the end.
    if (struct stat st {}; ::lstat(archivePath.c_str(), &st) == 0)
        throw EArchiverError(aeCreateError, archivePath + " already exists; it is left as it is");

    TTemporaryArchive temporary(archivePath);
    struct stat self {};
    if (::fstat(temporary.Fd, &self) != 0) throw EArchiverError(aeCreateError, "cannot read " + archivePath + ": " + ErrnoText(errno));
    TZipWriter writer(temporary.Fd, archivePath, FPassword, interrupted);
    TArchiverExit result = aeSuccess;
    // The feed outlives the packer, whose steps may still hold its buffers.
    TFileFeed feed(FRequest, interrupted, self.st_dev, self.st_ino);
    TPacker packer(writer, feed, FThreads, interrupted);
    for (;;) {
        if (interrupted.load()) throw EArchiverError(aeInterrupted, "interrupted");
        TFeedItem item = feed.Next();
        switch (item.Kind) {
        case TFeedItem::fiEntry:
            packer.Entry(item);
            break;
        case TFeedItem::fiData:
            packer.Data(std::move(item.Buffer), item.Size);
            break;
        case TFeedItem::fiEndOfFile:
            packer.EndOfFile();
            break;
        case TFeedItem::fiWarning:
            FWarn(item.Text);
            result = aeWarning;
            break;
        case TFeedItem::fiError:
            throw EArchiverError(item.Code, item.Text);
        case TFeedItem::fiDone:
            packer.Drain();
            writer.Finish();
            temporary.Commit();
            return result;
        }
    }
}
