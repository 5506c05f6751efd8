// The TLS connection's output, which a thread of its own sends while the caller
// encrypts the next piece: against a TLS peer in this process that reads slowly
// (the caller is held back, memory stays bounded, every byte arrives in order),
// that resets the connection in the middle (one error, no thread left), and
// that reads nothing while the program's stop shuts the socket down.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "mail/IdIOHandlerTLS.h"
#include "mail/IdTCPConnection.h"
#include "platform/IdException.h"
#include "platform/ProgramStop.h"
#include "tests/peers/TestCertificates.h"

namespace {

using namespace std::chrono_literals;

int ThreadCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// One TLS connection on 127.0.0.1 with the test certificate for localhost.
class TTlsPeer {
public:
    enum TMode {
        ReadSlowly, // 16 KiB every millisecond, then "OK <bytes>" once `expected` arrived
        ResetAfter, // reads `expected` bytes, then resets the connection
        ReadNothing // after the handshake, until the client goes
    };

    TTlsPeer(TMode mode, std::size_t expected) : FMode(mode), FExpected(expected) {
        FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(FListener, 1) != 0 || ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen");
        Port = ntohs(address.sin_port);
        FThread = std::thread([this] { Serve(); });
    }
    ~TTlsPeer() {
        Join();
        ::close(FListener);
    }
    TTlsPeer(const TTlsPeer&) = delete;
    TTlsPeer& operator=(const TTlsPeer&) = delete;

    void Join() {
        if (FThread.joinable()) FThread.join();
    }

    int Port = 0;
    std::atomic<std::size_t> Received{0};
    std::string Data; // what ReadSlowly received; read it after Join

private:
    void Serve() {
        const int fd = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        const TTestCertificates& certs = TTestCertificates::Get();
        SSL_CTX_use_certificate_chain_file(ctx.get(), certs.Cert("localhost").c_str());
        SSL_CTX_use_PrivateKey_file(ctx.get(), certs.Key("localhost").c_str(), SSL_FILETYPE_PEM);
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) == 1) Talk(ssl.get(), fd);
        ::close(fd);
    }

    void Talk(SSL* ssl, int fd) {
        if (FMode == ReadNothing) {
            // Until the client shuts its side down or goes.
            char byte;
            while (::recv(fd, &byte, 1, MSG_PEEK) > 0 && Received.load() == 0) std::this_thread::sleep_for(20ms);
            return;
        }
        char buffer[16384];
        while (Received < FExpected) {
            const int n = SSL_read(ssl, buffer, static_cast<int>(std::min(sizeof buffer, FExpected - Received)));
            if (n <= 0) return;
            if (FMode == ReadSlowly) {
                Data.append(buffer, static_cast<std::size_t>(n));
                std::this_thread::sleep_for(1ms);
            }
            Received += static_cast<std::size_t>(n);
        }
        if (FMode == ResetAfter) {
            linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            return;
        }
        const std::string answer = "OK " + std::to_string(Received.load()) + "\r\n";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        char rest[256];
        while (SSL_read(ssl, rest, sizeof rest) > 0) {
        }
    }

    TMode FMode;
    std::size_t FExpected;
    int FListener = -1;
    std::thread FThread;
};

// A client over TLS to the peer, with certificate checks against the test CA.
struct TTlsClient {
    explicit TTlsClient(int port) {
        auto handler = std::make_unique<TIdIOHandlerTLS>(TIdStack::Acquire());
        handler->CAFile = TTestCertificates::Get().CA();
        TIdIOHandlerTLS* tls = handler.get();
        Connection.SetIOHandler(std::move(handler));
        Connection.Host = "127.0.0.1";
        Connection.Port = port;
        Connection.ReadTimeout = 20000;
        Connection.Connect(5000);
        tls->StartTLS("localhost", 5000);
    }
    TIdTCPClient Connection;
};

// Bytes that show a piece out of place: every 8 bytes carry their own offset.
std::string Piece(std::size_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(((offset + i) >> (8 * ((offset + i) % 8))) & 0xFF);
    return bytes;
}

TEST(TlsSenderTest, ASlowReaderHoldsTheWriterBackAndGetsEveryByteInOrder) {
    constexpr std::size_t Total = 24 << 20, PieceSize = 65536;
    // Kernel buffers on both sides plus the sender's few pieces; an unbounded
    // queue would take the whole message at once.
    constexpr std::size_t Bound = 16 << 20;
    TTlsPeer peer(TTlsPeer::ReadSlowly, Total);
    std::size_t ahead = 0;
    {
        TTlsClient client(peer.Port);
        for (std::size_t sent = 0; sent < Total; sent += PieceSize) {
            client.Connection.WriteBytes(Piece(sent, PieceSize).data(), PieceSize);
            ahead = std::max(ahead, sent + PieceSize - peer.Received.load());
        }
        EXPECT_EQ(client.Connection.ReadLine(), "OK " + std::to_string(Total));
        client.Connection.Disconnect();
    }
    peer.Join();
    EXPECT_LE(ahead, Bound);
    ASSERT_EQ(peer.Data.size(), Total);
    EXPECT_TRUE(peer.Data == Piece(0, Total)) << "the bytes arrived changed or out of order";
}

TEST(TlsSenderTest, AResetInTheMiddleIsReportedOnceAndLeavesNoThread) {
    const int threadsBefore = ThreadCount();
    std::string errors;
    int raised = 0;
    {
        TTlsPeer peer(TTlsPeer::ResetAfter, 1 << 20);
        {
            TTlsClient client(peer.Port);
            EXPECT_EQ(ThreadCount(), threadsBefore + 2); // the peer and the sender
            const std::string piece = Piece(0, 65536);
            for (int i = 0; i < 4096 && raised == 0; ++i) {
                try {
                    client.Connection.WriteBytes(piece.data(), piece.size());
                } catch (const EIdSocketError& e) {
                    ++raised;
                    errors += e.Message;
                    EXPECT_EQ(e.SocketErrorCode, 10054) << e.Message;
                }
            }
            // Closing after the failure says nothing more.
            EXPECT_NO_THROW(client.Connection.Disconnect());
        }
        peer.Join();
    }
    EXPECT_EQ(raised, 1) << errors;
    EXPECT_EQ(ThreadCount(), threadsBefore);
}

TEST(TlsSenderTest, TheProgramsStopEndsASendThatBlocks) {
    TTlsPeer peer(TTlsPeer::ReadNothing, 0);
    TTlsClient client(peer.Port);
    client.Connection.ReadTimeout = 0; // no send time-out: only the stop can end it
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(700ms);
        stopped = true;
        RequestProgramStop();
    });
    const std::string piece = Piece(0, 65536);
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    try {
        for (int i = 0; i < 100000; ++i) client.Connection.WriteBytes(piece.data(), piece.size());
    } catch (const EIdException& e) {
        error = e.Message;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stopper.join();
    ResetProgramStop();
    EXPECT_TRUE(stopped.load()) << "the writes ended before the stop: " << error;
    EXPECT_FALSE(error.empty());
    EXPECT_LT(elapsed, 5s);
    peer.Received = 1; // lets the peer go
}

} // namespace
