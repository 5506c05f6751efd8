#pragma once
// WinZip AES-256 encryption of one zip entry's data (what 7-Zip and WinZip
// open): a random salt, keys from PBKDF2-HMAC-SHA1 (1000 rounds), AES-256 in
// counter mode with a little-endian counter from 1, and the first 10 bytes of
// an HMAC-SHA1 over the encrypted bytes after them.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TZipAes {
public:
    static constexpr std::size_t SaltSize = 16;
    static constexpr std::size_t VerifierSize = 2;
    static constexpr std::size_t MacSize = 10;
    static constexpr std::size_t Overhead = SaltSize + VerifierSize + MacSize;

    // Fresh salt and keys for one entry. Raises std::runtime_error.
    explicit TZipAes(const std::string& password);
    ~TZipAes(); // wipes the keys
    TZipAes(const TZipAes&) = delete;
    TZipAes& operator=(const TZipAes&) = delete;

    // The salt and the password verifier, written before the data.
    const std::vector<unsigned char>& Header() const { return FHeader; }
    // Encrypts in place and adds the bytes to the authentication code.
    void Encrypt(char* data, std::size_t size);
    // The authentication code, written after the data.
    std::vector<unsigned char> Mac();

private:
    struct TCipherFree {
        void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    };
    struct TMacCtxFree {
        void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
    };
    void Refill();

    std::vector<unsigned char> FHeader;
    std::unique_ptr<EVP_CIPHER_CTX, TCipherFree> FCipher;
    std::unique_ptr<EVP_MAC_CTX, TMacCtxFree> FMac;
    std::uint64_t FCounter{1};
    std::vector<unsigned char> FCounters, FKeyStream;
    std::size_t FKeyUsed{};
};
