#include "archiver/BlockCompressor.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>

namespace {

// A raw deflate stream (no zlib header: the zip holds the bare stream) that one
// worker reuses for all its blocks.
class TDeflateStream {
public:
    explicit TDeflateStream(int level) {
        if (deflateInit2(&FStream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    }
    ~TDeflateStream() { deflateEnd(&FStream); }
    TDeflateStream(const TDeflateStream&) = delete;
    TDeflateStream& operator=(const TDeflateStream&) = delete;

    void Compress(TBlockJob& job) {
        if (deflateReset(&FStream) != Z_OK) throw std::runtime_error("deflate cannot start a block");
        if (job.DictionarySize > 0 &&
            deflateSetDictionary(&FStream, reinterpret_cast<const Bytef*>(job.Input.data()),
                                 static_cast<uInt>(job.DictionarySize)) != Z_OK)
            throw std::runtime_error("deflate refused the preceding bytes");
        // The bound plus room for the sync flush's empty stored block.
        job.Output.resize(deflateBound(&FStream, static_cast<uLong>(job.Size)) + 64);
        FStream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(job.Block()));
        FStream.avail_in = static_cast<uInt>(job.Size);
        std::size_t used = 0;
        const int flush = job.Final ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            FStream.next_out = reinterpret_cast<Bytef*>(job.Output.data() + used);
            FStream.avail_out = static_cast<uInt>(job.Output.size() - used);
            const int rc = deflate(&FStream, flush);
            used = job.Output.size() - FStream.avail_out;
            if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
            // A sync flush is complete once it left room in the output; the final one says so.
            if (job.Final ? rc == Z_STREAM_END : (FStream.avail_in == 0 && FStream.avail_out > 0)) break;
            job.Output.resize(job.Output.size() * 2);
        }
        job.Output.resize(used);
    }

private:
    z_stream FStream{};
};

std::uint32_t Crc32(const char* data, std::size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        const uInt n = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), n);
        data += n;
        size -= n;
    }
    return static_cast<std::uint32_t>(crc);
}

std::size_t StoredSize(std::size_t size) {
    const std::size_t blocks = size == 0 ? 1 : (size + 65534) / 65535;
    return size + 5 * blocks;
}

} // namespace

void AppendStoredBlocks(std::vector<char>& out, const char* data, std::size_t size, bool final) {
    out.reserve(out.size() + StoredSize(size));
    do {
        const std::size_t n = std::min<std::size_t>(size, 65535);
        const bool last = final && n == size;
        // Byte-aligned: every block before this one ended with a sync flush or a stored block.
        out.push_back(static_cast<char>(last ? 1 : 0));
        out.push_back(static_cast<char>(n & 0xFF));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(~n & 0xFF));
        out.push_back(static_cast<char>((~n >> 8) & 0xFF));
        out.insert(out.end(), data, data + n);
        data += n;
        size -= n;
    } while (size > 0);
}

bool TBlockCompressor::LooksIncompressible(const char* data, std::size_t size) {
    // Four slices of 4 KiB spread over the data: a page of random bytes among
    // pages of rows does not make the whole look random.
    constexpr std::size_t Slices = 4, Slice = 4096;
    if (size < 1024) return false; // too few bytes to tell; deflate them
    std::size_t counts[256] = {};
    std::size_t sampled = 0;
    auto count = [&](const char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) ++counts[static_cast<unsigned char>(p[i])];
        sampled += n;
    };
    if (size <= Slices * Slice) {
        count(data, size);
    } else {
        for (std::size_t i = 0; i < Slices; ++i) count(data + (size - Slice) * i / (Slices - 1), Slice);
    }
    double entropy = 0;
    for (std::size_t c : counts) {
        if (c == 0) continue;
        const double p = static_cast<double>(c) / static_cast<double>(sampled);
        entropy -= p * std::log2(p);
    }
    // Random bytes measure about 7.99 bits over 16 KiB; at 7.9 Huffman coding
    // gains little more than 1 %, and matches are as rare in such bytes.
    const double limit = sampled >= Slices * Slice ? 7.9 : 7.9 - 255.0 / (2.0 * static_cast<double>(sampled) * std::log(2.0));
    return entropy >= limit;
}

TBlockCompressor::TBlockCompressor(unsigned threads, int level) : FLevel(level) {
    FThreads.reserve(threads);
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) FThreads.emplace_back([this] { Work(); });
}

TBlockCompressor::~TBlockCompressor() {
    {
        std::lock_guard lock(FMutex);
        FStop = true;
        FQueue.clear();
    }
    FWork.notify_all();
    // The threads join in their destructors.
}

void TBlockCompressor::Submit(std::shared_ptr<TBlockJob> job) {
    {
        std::lock_guard lock(FMutex);
        FQueue.push_back(std::move(job));
    }
    FWork.notify_one();
}

bool TBlockCompressor::WaitFor(const TBlockJob& job, int ms) {
    std::unique_lock lock(FMutex);
    return FDone.wait_for(lock, std::chrono::milliseconds(ms), [&] { return job.Done; });
}

void TBlockCompressor::Work() {
    std::unique_ptr<TDeflateStream> stream; // made on the first block that needs it
    for (;;) {
        std::shared_ptr<TBlockJob> job;
        {
            std::unique_lock lock(FMutex);
            FWork.wait(lock, [this] { return FStop || !FQueue.empty(); });
            if (FStop) return;
            job = std::move(FQueue.front());
            FQueue.pop_front();
        }
        try {
            job->Crc = Crc32(job->Block(), job->Size);
            if (job->Mode == TBlockJob::bmDeflate) {
                bool store = LooksIncompressible(job->Block(), job->Size);
                if (!store) {
                    if (!stream) stream = std::make_unique<TDeflateStream>(FLevel);
                    stream->Compress(*job);
                    store = job->Output.size() > StoredSize(job->Size);
                }
                if (store) {
                    job->Output.clear();
                    AppendStoredBlocks(job->Output, job->Block(), job->Size, job->Final);
                    job->Stored = true;
                }
                // The input is not needed any more; its memory goes back now.
                std::vector<char>().swap(job->Input);
            }
        } catch (const std::bad_alloc&) {
            job->Error = "out of memory";
        } catch (const std::exception& e) {
            job->Error = e.what();
        }
        {
            std::lock_guard lock(FMutex);
            job->Done = true;
        }
        FDone.notify_all();
    }
}
