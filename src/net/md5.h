#pragma once

// MD5 digests (RFC 1321) as 32 lowercase hexadecimal characters. Used to tell
// whether a file on disk is the one a server describes, never for secrecy.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

struct evp_md_ctx_st;

namespace zorvik {

// An MD5 digest fed piece by piece, for data that arrives in chunks.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(Md5&&) noexcept;
    Md5& operator=(Md5&&) noexcept;

    void update(std::string_view bytes);

    // The digest of everything fed so far; the object is spent afterwards.
    std::string hexDigest();

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context_;
};

// The MD5 digest of the file's whole content, read through a fixed-size
// buffer. Fails with the system's text when the file can't be opened or read.
Result<std::string> hash_file_md5(const std::filesystem::path& path);

}  // namespace zorvik
