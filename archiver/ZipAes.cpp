/*
 * Encrypts one zip entry's data the WinZip AES way. The constructor draws a random salt and
 * derives an AES key, an HMAC key and a two-byte verifier from the password, then keeps only the
 * salt and verifier in the header. Encrypt runs AES-256 in counter mode by hand: it encrypts
 * counter blocks in ECB to make a 64 KiB key stream, XORs the data with it, and feeds the result
 * to the HMAC. Mac finishes that HMAC, so it comes after the last Encrypt.
 */
#include "archiver/ZipAes.h"

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <string.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

constexpr std::size_t KeySize = 32;
constexpr std::size_t StreamBlocks = 4096; // 64 KiB of key stream at a time

struct TMacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};

} // namespace

TZipAes::TZipAes(const std::string& password)
    : FHeader(SaltSize + VerifierSize), FCipher(EVP_CIPHER_CTX_new()), FCounters(StreamBlocks * 16),
      FKeyStream(StreamBlocks * 16) {
    if (!FCipher) throw std::runtime_error("out of memory");
    if (RAND_bytes(FHeader.data(), static_cast<int>(SaltSize)) != 1)
        throw std::runtime_error("no random bytes for the encryption's salt");
    // One PBKDF2 output of 32 + 32 + 2 = 66 bytes, split into the AES key, the HMAC key and the
    // verifier, in that order.
    unsigned char keys[2 * KeySize + VerifierSize];
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), FHeader.data(),
                               static_cast<int>(SaltSize), 1000, static_cast<int>(sizeof keys), keys) != 1)
        throw std::runtime_error("cannot derive the encryption keys");
    FHeader[SaltSize] = keys[2 * KeySize];
    FHeader[SaltSize + 1] = keys[2 * KeySize + 1];
    // ECB without padding encrypts each 16-byte counter block on its own, which is what counter
    // mode needs.
    bool ok = EVP_EncryptInit_ex(FCipher.get(), EVP_aes_256_ecb(), nullptr, keys, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(FCipher.get(), 0) == 1;
    if (ok) {
        std::unique_ptr<EVP_MAC, TMacFree> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (hmac) FMac.reset(EVP_MAC_CTX_new(hmac.get()));
        char digest[] = "SHA1";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
        ok = FMac && EVP_MAC_init(FMac.get(), keys + KeySize, KeySize, params) == 1;
    }
    ::explicit_bzero(keys, sizeof keys);
    if (!ok) throw std::runtime_error("cannot set up AES-256 encryption");
    // Marking the whole stream as used makes the first Encrypt call Refill, so no key stream is
    // made until data arrives.
    FKeyUsed = FKeyStream.size();
}

TZipAes::~TZipAes() { ::explicit_bzero(FKeyStream.data(), FKeyStream.size()); }

void TZipAes::Refill() {
    // Counter blocks: a 128-bit little-endian number from 1; 64 bits never wrap here.
    for (std::size_t i = 0; i < StreamBlocks; ++i) {
        unsigned char* block = FCounters.data() + i * 16;
        // FCounter keeps counting across refills, so the second refill starts at 4097.
        std::uint64_t value = FCounter++;
        for (int b = 0; b < 8; ++b) block[b] = static_cast<unsigned char>(value >> (8 * b));
        std::memset(block + 8, 0, 8);
    }
    int produced = 0;
    if (EVP_EncryptUpdate(FCipher.get(), FKeyStream.data(), &produced, FCounters.data(),
                          static_cast<int>(FCounters.size())) != 1 ||
        static_cast<std::size_t>(produced) != FKeyStream.size())
        throw std::runtime_error("AES-256 encryption failed");
    FKeyUsed = 0;
}

void TZipAes::Encrypt(char* data, std::size_t size) {
    auto* bytes = reinterpret_cast<unsigned char*>(data);
    for (std::size_t done = 0; done < size;) {
        if (FKeyUsed == FKeyStream.size()) Refill();
        // After a fresh refill, 100000 bytes go as 65536, then another refill, then 34464.
        const std::size_t n = std::min(size - done, FKeyStream.size() - FKeyUsed);
        const unsigned char* key = FKeyStream.data() + FKeyUsed;
        for (std::size_t i = 0; i < n; ++i) bytes[done + i] ^= key[i];
        FKeyUsed += n;
        done += n;
    }
    // The HMAC covers the encrypted bytes, not the plain ones.
    if (size > 0 && EVP_MAC_update(FMac.get(), bytes, size) != 1) throw std::runtime_error("HMAC-SHA1 failed");
}

std::vector<unsigned char> TZipAes::Mac() {
    unsigned char full[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    // Of the 20-byte HMAC-SHA1, only the first MacSize bytes are returned.
    if (EVP_MAC_final(FMac.get(), full, &length, sizeof full) != 1 || length < MacSize)
        throw std::runtime_error("HMAC-SHA1 failed");
    return std::vector<unsigned char>(full, full + MacSize);
}
