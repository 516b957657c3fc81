#include "net/md5.h"

#include <openssl/evp.h>

#include <new>
#include <vector>

#include "platform/file.h"

namespace zorvik {
namespace {

constexpr std::size_t kBufferSize = 256 * 1024;

}  // namespace

void Md5::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Md5::Md5() : context_(EVP_MD_CTX_new()) {
    // Both fail only when memory runs out, which the rest of the program
    // treats as fatal as well.
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr) != 1) throw std::bad_alloc();
}

Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }

std::string Md5::hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &size);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 0x0f];
    }
    return text;
}

Result<std::string> hash_file_md5(const std::filesystem::path& path) {
    Result<platform::File> file = platform::openForReading(path, platform::ReadPattern::sequential);
    if (!file) return std::unexpected(file.error());
    std::vector<char> buffer(kBufferSize);
    Md5 md5;
    for (;;) {
        Result<std::size_t> count = file->read(buffer);
        if (!count) return std::unexpected(count.error());
        if (*count == 0) break;
        md5.update(std::string_view(buffer.data(), *count));
    }
    return md5.hexDigest();
}

}  // namespace zorvik
