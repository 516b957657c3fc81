#pragma once

// An Ed25519 key pair as the publisher of the launcher holds it, for tests
// that publish signed launchers.

#include <openssl/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace zorvik::test {

// The base64 text of `bytes`, without line breaks.
std::string base64(const std::string& bytes);

class SigningKey {
public:
    // A freshly made key pair. Throws std::runtime_error when OpenSSL can't make one.
    SigningKey();
    // The private key in the PEM file at `path`. Throws std::runtime_error
    // when it can't be read or is no Ed25519 key.
    static SigningKey fromPemFile(const std::filesystem::path& path);

    // The detached signature of `bytes`: 64 raw bytes.
    std::string sign(const std::string& bytes) const;
    // The public key as base64 of its 32 raw bytes, and as PEM text.
    std::string rawPublicBase64() const;
    std::string publicPem() const;

private:
    struct Deleter {
        void operator()(EVP_PKEY* key) const;
    };
    explicit SigningKey(EVP_PKEY* key);
    std::unique_ptr<EVP_PKEY, Deleter> key_;
};

}  // namespace zorvik::test
