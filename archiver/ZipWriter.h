#pragma once
// Writes the records of a zip archive to an open file: each entry's local
// header, its data (encrypted with WinZip AES-256 when a password is set), the
// local header's CRC and sizes filled in afterwards (the file is seekable, so
// no data descriptors), then the central directory and its end records, with
// zip64 fields wherever a size, an offset or the number of entries needs them.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "archiver/ZipAes.h"

struct TZipEntry {
    std::string Name;         // '/' separated; a folder's ends in '/'
    std::uint32_t Mode{};     // st_mode: the kind and the permissions
    std::time_t ModTime{};
    std::uint16_t Method{};   // of the data itself: 0 stored, 8 deflated
    bool Zip64Sizes{};        // the local header keeps its sizes in a zip64 field
    // Set by the writer and by the caller (Crc, Size) before EndEntry.
    bool Encrypted{};
    std::uint32_t Crc{};
    std::uint64_t Size{};            // of the file
    std::uint64_t CompressedSize{};  // of what follows the local header
    std::uint64_t LocalOffset{};
};

class TZipWriter {
public:
    static constexpr std::uint16_t MethodStored = 0;
    static constexpr std::uint16_t MethodDeflated = 8;

    // `fd` stays the caller's. Write errors raise EArchiverError naming `archivePath`.
    TZipWriter(int fd, std::string archivePath, std::string password, const std::atomic<bool>& interrupted);
    ~TZipWriter();
    TZipWriter(const TZipWriter&) = delete;
    TZipWriter& operator=(const TZipWriter&) = delete;

    // `expectedSize`: what the entry's data holds at most, so that a local header
    // of an entry near or over 4 GiB gets its zip64 field.
    void BeginEntry(TZipEntry& entry, std::uint64_t expectedSize);
    // The entry's data as it goes into the archive (deflated or not); encrypted here.
    void WriteData(TZipEntry& entry, char* data, std::size_t size);
    void EndEntry(TZipEntry& entry);
    // The central directory and the end records; everything is then written.
    void Finish();

    std::uint64_t Offset() const { return FOffset; }

private:
    void Put(const void* data, std::size_t size);
    void Flush();
    void StartWriteback();
    void WriteAll(const char* data, std::size_t size);
    void PatchAt(std::uint64_t offset, const std::vector<char>& bytes);
    [[noreturn]] void Fail(int error);

    int FFd;
    std::string FPath, FPassword;
    const std::atomic<bool>& FInterrupted;
    std::vector<char> FBuffer;
    std::uint64_t FOffset{};          // of the next byte written
    std::uint64_t FFlushedOffset{};   // of the first byte in FBuffer
    std::uint64_t FWritebackOffset{}; // the disk was asked to write everything before it
    std::unique_ptr<TZipAes> FAes;    // of the entry being written
    std::vector<TZipEntry> FDone;     // the central directory
};
