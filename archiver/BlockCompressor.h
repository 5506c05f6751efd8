#pragma once
// Compresses the blocks of the archive's files on worker threads. A file is cut
// into blocks; each block is deflated on its own, primed with the 32 KiB of the
// file that precede it and ended with a sync flush (the file's last block with
// the final block), so the outputs joined in order make one deflate stream that
// any zip reader inflates. The CRC-32 of every block is computed on the worker
// too and joined by the writer with crc32_combine.
//
// A block whose bytes look random (already compressed or encrypted backups)
// is not deflated at all but written as stored deflate blocks, and a block that
// deflate would make larger falls back to the same: such data costs a copy, not
// a compressor's time, and grows by 5 bytes per 64 KiB.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TBlockJob {
    enum TMode { bmDeflate, bmCrcOnly };
    TMode Mode{bmDeflate};
    // bmDeflate: the preceding bytes of the file (at most 32 KiB) then the block.
    // bmCrcOnly: the block alone (a file that is stored), Size bytes of it used.
    std::vector<char> Input;
    std::size_t DictionarySize{};
    std::size_t Size{};
    bool Final{}; // the last block of its file: ends the deflate stream

    // Filled in by the worker.
    std::vector<char> Output; // bmDeflate: the deflate bytes of the block
    std::uint32_t Crc{};
    bool Stored{};            // bmDeflate: the block went out as stored deflate blocks
    std::string Error;
    bool Done{};

    const char* Block() const { return Input.data() + DictionarySize; }
};

class TBlockCompressor {
public:
    static constexpr std::size_t BlockSize = 128 * 1024;
    static constexpr std::size_t WindowSize = 32 * 1024;

    TBlockCompressor(unsigned threads, int level);
    ~TBlockCompressor(); // the workers finish the block they hold and end
    TBlockCompressor(const TBlockCompressor&) = delete;
    TBlockCompressor& operator=(const TBlockCompressor&) = delete;

    void Submit(std::shared_ptr<TBlockJob> job);
    // Waits up to `ms` milliseconds for `job`; true when it is done.
    bool WaitFor(const TBlockJob& job, int ms);

    // Whether a sample of the bytes looks incompressible: the byte histogram of
    // a few slices spread over them has (almost) the entropy of random bytes.
    static bool LooksIncompressible(const char* data, std::size_t size);

private:
    void Work();

    int FLevel;
    std::mutex FMutex;
    std::condition_variable FWork, FDone;
    std::deque<std::shared_ptr<TBlockJob>> FQueue;
    bool FStop{};
    std::vector<std::jthread> FThreads; // last: started once everything above exists
};

// The bytes of `size` bytes as stored deflate blocks of at most 65535 bytes,
// the last one marked final when `final`.
void AppendStoredBlocks(std::vector<char>& out, const char* data, std::size_t size, bool final);
