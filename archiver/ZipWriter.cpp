/*
 * Builds a zip archive in a file descriptor through one buffer of at most 1 MiB; FOffset is the
 * archive position including buffered bytes, and FFlushedOffset is where the buffer starts in the
 * file. For each entry, BeginEntry, then WriteData any number of times, then EndEntry must run in
 * that order, with one entry open at a time, because FAes holds only the current entry's cipher.
 * BeginEntry puts a local header with zero CRC and sizes, and EndEntry patches the real values in
 * through PatchAt. EndEntry then keeps a copy in FDone, from which Finish writes the central
 * directory and end records before the last flush.
 */
#include "archiver/ZipWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "archiver/ArchiveRequest.h"

namespace {

// Put writes blocks of this size or larger straight to the file instead of copying them into the
// buffer.
constexpr std::size_t BufferSize = 1 << 20;
// 8 MiB: StartWriteback hands the disk whole steps of this size.
constexpr std::uint64_t WritebackStep = 8 << 20;
// A 32-bit field holding this value means the real value is in the zip64 field, so every
// comparison uses >=: a size of exactly 0xFFFFFFFF must also go to zip64.
constexpr std::uint32_t Max32 = 0xFFFFFFFFu;
// The headers name this method for every AES entry; the real method goes into the AES extra field.
constexpr std::uint16_t MethodAes = 99;
constexpr std::uint16_t MadeByUnix = (3 << 8) | 63; // Unix attributes, format version 6.3

// Builds one record as little-endian bytes before it is passed to Put.
class TRecord {
public:
    // Keeps only the low 16 bits: 0x12345 becomes the bytes 0x45, 0x23.
    void U16(std::uint32_t v) {
        for (int i = 0; i < 2; ++i) Bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void U32(std::uint64_t v) {
        for (int i = 0; i < 4; ++i) Bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void U64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) Bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void Text(const std::string& s) { Bytes.insert(Bytes.end(), s.begin(), s.end()); }
    std::vector<char> Bytes;
};

// An ASCII name reads the same with or without the UTF-8 flag, so Flags leaves the flag off for
// it.
bool IsAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A UTF-8 name gets the zip's UTF-8 flag, so readers show it as written; any
// other (GBK from a Chinese Windows share, say) is stored as its bytes without
// it, which is how Chinese Windows reads names in its code page.
bool IsUtf8(const std::string& text) {
    std::size_t i = 0, n = text.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t more;
        unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
        if (c < 0x80) more = 0;
        else if (c >= 0xC2 && c <= 0xDF) more = 1;
        else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) low = 0xA0;  // overlong
            if (c == 0xED) high = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else return false;
        // n - i - 1 bytes follow the lead byte, so a cut-off sequence fails here before any read
        // past the end.
        if (n - i - 1 < more) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            auto b = static_cast<unsigned char>(text[i + k]);
            // Only the first continuation byte has the narrowed range. E0 80 80 fails because 0x80
            // is below 0xA0, while C3 A9 passes.
            if (k == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) return false;
        }
        i += more + 1;
    }
    return true;
}

// Bit 0 marks encryption and bit 11 marks a UTF-8 name.
std::uint16_t Flags(const TZipEntry& entry) {
    std::uint16_t flags = 0;
    if (entry.Encrypted) flags |= 1;
    if (!IsAscii(entry.Name) && IsUtf8(entry.Name)) flags |= 1 << 11;
    return flags;
}

// MS-DOS date and time in local time, as zip readers show them; before 1980 there is none.
std::pair<std::uint16_t, std::uint16_t> DosTime(std::time_t t) {
    std::tm local{};
    // If localtime_r fails or the year is before 1980, the time is 0 and the date is 1980-01-01:
    // year offset 0, month 1 in bits 5 and up, day 1.
    if (!::localtime_r(&t, &local) || local.tm_year < 80) return {0, (1 << 5) | 1};
    // Seconds are stored in units of two, so 13:45:59 becomes (13<<11)|(45<<5)|29.
    const auto time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    // 2024-03-15 gives tm_year 124, which becomes (44<<9)|(3<<5)|15.
    const auto date = static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    return {time, date};
}

std::uint16_t VersionNeeded(const TZipEntry& entry, bool zip64) {
    // This check comes first, so an AES entry says 51 even when it also needs zip64 (45).
    if (entry.Encrypted) return 51;
    if (zip64) return 45;
    return entry.Method == TZipWriter::MethodDeflated || S_ISDIR(entry.Mode) ? 20 : 10;
}

// The extended time stamp (modification time, UTC) and the AES field, in both headers.
void CommonExtras(TRecord& r, const TZipEntry& entry) {
    r.U16(0x5455);
    // The length is 5: one flags byte (1, modification time only) and a four-byte time, with
    // negative times clamped to 0.
    r.U16(5);
    r.Bytes.push_back(1);
    r.U32(static_cast<std::uint32_t>(std::max<std::time_t>(entry.ModTime, 0)));
    if (entry.Encrypted) {
        r.U16(0x9901);
        // 7 = version (2) + "AE" (2) + strength (1) + method (2).
        r.U16(7);
        r.U16(2); // AE-2: no CRC in the headers, the authentication code checks the data
        r.Text("AE");
        r.Bytes.push_back(3); // AES-256
        r.U16(entry.Method);
    }
}

} // namespace

TZipWriter::TZipWriter(int fd, std::string archivePath, std::string password, const std::atomic<bool>& interrupted)
    : FFd(fd), FPath(std::move(archivePath)), FPassword(std::move(password)), FInterrupted(interrupted) {
    // Put never lets the buffer grow past BufferSize, so appends never reallocate it.
    FBuffer.reserve(BufferSize);
}

// Wipes the password bytes before the string's memory is freed.
TZipWriter::~TZipWriter() { ::explicit_bzero(FPassword.data(), FPassword.size()); }

void TZipWriter::Fail(int error) {
    // EINTR counts as an interruption only when the flag is set; otherwise it is reported as a
    // write error that names the archive.
    if (error == EINTR && FInterrupted.load()) throw EArchiverError(aeInterrupted, "interrupted");
    throw EArchiverError(aeWriteError, "cannot write " + FPath + ": " + std::strerror(error));
}

void TZipWriter::WriteAll(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(FFd, data, size);
        // A signal that did not set the flag just retries the write. Once the flag is set, Fail
        // turns the EINTR into aeInterrupted.
        if (n < 0 && errno == EINTR && !FInterrupted.load()) continue;
        if (n < 0) Fail(errno);
        // A zero-byte write would repeat forever, so it counts as EIO.
        if (n == 0) Fail(EIO);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void TZipWriter::Flush() {
    WriteAll(FBuffer.data(), FBuffer.size());
    // After the buffer is cleared, FFlushedOffset again marks the start of the (now empty) buffer.
    FFlushedOffset += FBuffer.size();
    FBuffer.clear();
    StartWriteback();
}

void TZipWriter::StartWriteback() {
    // The archive is flushed to the disk before it gets its name. Handing the
    // written bytes to the disk as they come, rather than all at the end, lets
    // the disk work while the next blocks are made; waiting for the step before
    // the last keeps the dirty pages few. Only a hint: errors show in the fsync.
    if (FFlushedOffset - FWritebackOffset < WritebackStep) return;
    // Rounds down to a whole step. At 20 MiB flushed and 0 handed over, writing of [0, 16 MiB)
    // starts and FWritebackOffset becomes 16 MiB.
    const std::uint64_t end = FFlushedOffset - FFlushedOffset % WritebackStep;
    ::sync_file_range(FFd, static_cast<off_t>(FWritebackOffset), static_cast<off_t>(end - FWritebackOffset),
                      SYNC_FILE_RANGE_WRITE);
    // This waits only on pages more than one step back. At 24 MiB it starts [16, 24) and waits on
    // [0, 8 MiB), so the step started last keeps running.
    if (FWritebackOffset >= WritebackStep)
        ::sync_file_range(FFd, 0, static_cast<off_t>(FWritebackOffset - WritebackStep), SYNC_FILE_RANGE_WAIT_BEFORE);
    FWritebackOffset = end;
}

void TZipWriter::Put(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    // The buffer is flushed first, so a large block that goes straight to the file still lands
    // after the bytes buffered before it.
    if (FBuffer.size() + size > BufferSize) Flush();
    if (size >= BufferSize) {
        WriteAll(p, size);
        FFlushedOffset += size;
        StartWriteback();
    } else {
        FBuffer.insert(FBuffer.end(), p, p + size);
    }
    FOffset += size;
}

void TZipWriter::PatchAt(std::uint64_t offset, const std::vector<char>& bytes) {
    // Headers being patched lie behind FOffset, so a patch that starts inside the buffer also ends
    // inside it.
    if (offset >= FFlushedOffset) {
        std::memcpy(FBuffer.data() + (offset - FFlushedOffset), bytes.data(), bytes.size());
        return;
    }
    // If the patch straddles the start of the buffer, the buffer is flushed so that all its bytes
    // are in the file. pwrite leaves the file position alone, so later writes still append.
    if (offset + bytes.size() > FFlushedOffset) Flush();
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::pwrite(FFd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR && !FInterrupted.load()) continue;
        if (n <= 0) Fail(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
}

void TZipWriter::BeginEntry(TZipEntry& entry, std::uint64_t expectedSize) {
    const bool folder = S_ISDIR(entry.Mode);
    // Folders are never encrypted, even with a password.
    entry.Encrypted = !FPassword.empty() && !folder;
    // Room for stored deflate blocks and the encryption's bytes: below the
    // 32-bit limit with this margin the sizes surely fit.
    entry.Zip64Sizes = expectedSize + expectedSize / 8192 + 4096 >= Max32;
    entry.LocalOffset = FOffset;
    entry.Crc = 0;
    // From here on, CompressedSize counts the AES header, the data and the MAC.
    entry.CompressedSize = 0;
    const auto [time, date] = DosTime(entry.ModTime);
    TRecord r;
    r.U32(0x04034b50);
    r.U16(VersionNeeded(entry, entry.Zip64Sizes));
    r.U16(Flags(entry));
    r.U16(entry.Encrypted ? MethodAes : entry.Method);
    r.U16(time);
    r.U16(date);
    // The CRC sits at byte 14 of the header, with the compressed size and the size right after it;
    // EndEntry patches them there.
    r.U32(0); // CRC and sizes: filled in by EndEntry
    r.U32(entry.Zip64Sizes ? Max32 : 0);
    r.U32(entry.Zip64Sizes ? Max32 : 0);
    r.U16(static_cast<std::uint32_t>(entry.Name.size()));
    TRecord extra;
    // The zip64 field comes first in the extras, 4 bytes after the name, which is where EndEntry
    // writes the real sizes.
    if (entry.Zip64Sizes) {
        extra.U16(0x0001);
        extra.U16(16);
        extra.U64(0);
        extra.U64(0);
    }
    CommonExtras(extra, entry);
    r.U16(static_cast<std::uint32_t>(extra.Bytes.size()));
    r.Text(entry.Name);
    r.Bytes.insert(r.Bytes.end(), extra.Bytes.begin(), extra.Bytes.end());
    Put(r.Bytes.data(), r.Bytes.size());
    if (entry.Encrypted) {
        try {
            // Each entry gets a new cipher from the password. Its header bytes go before the data
            // and count as compressed bytes.
            FAes = std::make_unique<TZipAes>(FPassword);
        } catch (const std::runtime_error& e) {
            throw EArchiverError(aeFatal, e.what());
        }
        Put(FAes->Header().data(), FAes->Header().size());
        entry.CompressedSize += FAes->Header().size();
    }
}

void TZipWriter::WriteData(TZipEntry& entry, char* data, std::size_t size) {
    // An empty block returns before FAes is touched.
    if (size == 0) return;
    if (entry.Encrypted) {
        try {
            // Encrypts the caller's buffer in place, so the caller's data is changed.
            FAes->Encrypt(data, size);
        } catch (const std::runtime_error& e) {
            throw EArchiverError(aeFatal, e.what());
        }
    }
    Put(data, size);
    entry.CompressedSize += size;
}

void TZipWriter::EndEntry(TZipEntry& entry) {
    if (entry.Encrypted) {
        std::vector<unsigned char> mac;
        try {
            mac = FAes->Mac();
        } catch (const std::runtime_error& e) {
            throw EArchiverError(aeFatal, e.what());
        }
        Put(mac.data(), mac.size());
        entry.CompressedSize += mac.size();
        // The cipher is dropped at this point, so it belongs to this entry only.
        FAes.reset();
    }
    // The header was written without a zip64 field, so sizes that outgrew the estimate cannot be
    // stored.
    if (!entry.Zip64Sizes && (entry.Size >= Max32 || entry.CompressedSize >= Max32))
        throw EArchiverError(aeFatal, entry.Name + " grew past 4 GiB while it was being packed");
    TRecord fields;
    // AE-2 stores 0 here; the MAC checks the data.
    fields.U32(entry.Encrypted ? 0 : entry.Crc);
    if (!entry.Zip64Sizes) {
        fields.U32(entry.CompressedSize);
        fields.U32(entry.Size);
    }
    // In the zip64 case only the CRC is patched, and the 32-bit sizes stay 0xFFFFFFFF.
    PatchAt(entry.LocalOffset + 14, fields.Bytes);
    if (entry.Zip64Sizes) {
        TRecord sizes;
        sizes.U64(entry.Size);
        sizes.U64(entry.CompressedSize);
        // The zip64 field holds the size first and then the compressed size, 8 bytes each,
        // starting at 30 + name length + 4.
        PatchAt(entry.LocalOffset + 30 + entry.Name.size() + 4, sizes.Bytes);
    }
    // The copy is taken after the sizes are final, because Finish reads only FDone.
    FDone.push_back(entry);
}

void TZipWriter::Finish() {
    const std::uint64_t directoryOffset = FOffset;
    for (const TZipEntry& entry : FDone) {
        // The central header needs zip64 sizes if the local header had them or if an actual size
        // reached the limit.
        const bool bigSizes = entry.Zip64Sizes || entry.Size >= Max32 || entry.CompressedSize >= Max32;
        const bool bigOffset = entry.LocalOffset >= Max32;
        const auto [time, date] = DosTime(entry.ModTime);
        TRecord r;
        r.U32(0x02014b50);
        r.U16(MadeByUnix);
        r.U16(VersionNeeded(entry, bigSizes || bigOffset));
        r.U16(Flags(entry));
        r.U16(entry.Encrypted ? MethodAes : entry.Method);
        r.U16(time);
        r.U16(date);
        r.U32(entry.Encrypted ? 0 : entry.Crc);
        r.U32(bigSizes ? Max32 : entry.CompressedSize);
        r.U32(bigSizes ? Max32 : entry.Size);
        r.U16(static_cast<std::uint32_t>(entry.Name.size()));
        TRecord extra;
        if (bigSizes || bigOffset) {
            extra.U16(0x0001);
            // Only fields whose 32-bit slot holds Max32 appear, in the order size, compressed
            // size, offset. An entry with only a large offset gets length 8.
            extra.U16((bigSizes ? 16 : 0) + (bigOffset ? 8 : 0));
            if (bigSizes) {
                extra.U64(entry.Size);
                extra.U64(entry.CompressedSize);
            }
            if (bigOffset) extra.U64(entry.LocalOffset);
        }
        CommonExtras(extra, entry);
        r.U16(static_cast<std::uint32_t>(extra.Bytes.size()));
        r.U16(0); // comment
        r.U16(0); // disk
        r.U16(0); // internal attributes
        // The Unix mode goes in the upper 16 bits, and 0x10 is the MS-DOS folder bit.
        r.U32((static_cast<std::uint32_t>(entry.Mode) << 16) | (S_ISDIR(entry.Mode) ? 0x10 : 0));
        r.U32(bigOffset ? Max32 : entry.LocalOffset);
        r.Text(entry.Name);
        r.Bytes.insert(r.Bytes.end(), extra.Bytes.begin(), extra.Bytes.end());
        Put(r.Bytes.data(), r.Bytes.size());
    }
    const std::uint64_t directorySize = FOffset - directoryOffset;
    const std::uint64_t count = FDone.size();
    TRecord end;
    if (count >= 0xFFFF || directorySize >= Max32 || directoryOffset >= Max32) {
        // The record is still only being assembled, so FOffset is where the zip64 end record will
        // start; the locator points there.
        const std::uint64_t recordOffset = FOffset;
        end.U32(0x06064b50);
        // 44 is the record's size without its first 12 bytes (signature and this field).
        end.U64(44);
        end.U16(MadeByUnix);
        end.U16(45);
        end.U32(0);
        end.U32(0);
        end.U64(count);
        end.U64(count);
        end.U64(directorySize);
        end.U64(directoryOffset);
        end.U32(0x07064b50);
        end.U32(0);
        end.U64(recordOffset);
        // Total number of disks: one.
        end.U32(1);
    }
    end.U32(0x06054b50);
    end.U16(0);
    end.U16(0);
    // Counts clamp to 0xFFFF, sizes and offsets to Max32; the zip64 record above holds the real
    // values.
    end.U16(std::min<std::uint64_t>(count, 0xFFFF));
    end.U16(std::min<std::uint64_t>(count, 0xFFFF));
    end.U32(std::min<std::uint64_t>(directorySize, Max32));
    end.U32(std::min<std::uint64_t>(directoryOffset, Max32));
    end.U16(0);
    Put(end.Bytes.data(), end.Bytes.size());
    // Flush writes everything out but does not fsync.
    Flush();
}
