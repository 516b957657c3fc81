// The launcher's self-update: a background task that puts the published
// launcher executable in place of the running one when the two differ. The
// running process keeps its old image; the new file takes effect at the next
// start.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/http_client.h"
#include "core/log.h"
#include "launcher/launcher.h"
#include "platform/platform.h"
#include "utils/download.h"
#include "utils/md5.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The most a published signature file may hold: 64 bytes, or their base64
// with some white space around it.
constexpr std::size_t kMaxSignatureFile = 1024;
constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kRawPublicKeySize = 32;
// Redirects a download follows, as for the managed application's archives:
// ten requests in all.
constexpr int kMaxRedirects = 9;

std::string systemError() { return std::strerror(errno); }

// The task's download, created exclusively under a random name and held open
// until the task ends; then closed and deleted, whatever the outcome.
class TempFile {
public:
    static Result<TempFile> create(const fs::path& dir) {
        std::random_device random;
        std::uniform_int_distribution<unsigned long long> number;
        // A clash means the name is taken, never that the file is ours; a
        // fresh number is drawn until one is free.
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path path = dir / sprintf("zorvik_duradod_launcher_%llu.exe", number(random));
            // "x" creates exclusively and never follows a planted link; "e"
            // keeps the handle out of the managed application we start.
            File file(std::fopen(path.c_str(), "w+xe"));
            if (file) return TempFile(std::move(file), std::move(path));
            if (errno != EEXIST) return fail(systemError());
        }
        return fail(std::strerror(EEXIST));
    }

    TempFile(TempFile&&) = default;
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile() {
        if (!file_) return;
        file_.reset();
        std::error_code ignored;
        fs::remove(path_, ignored);
    }

    const fs::path& path() const { return path_; }

    // The whole content, read through the task's own handle from the first byte.
    Result<std::string> readAll() {
        std::FILE* file = file_.get();
        if (std::fseek(file, 0, SEEK_SET) != 0) return fail(systemError());
        std::string content;
        char buffer[64 * 1024];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) content.append(buffer, got);
        if (std::ferror(file)) return fail(systemError());
        return content;
    }

private:
    TempFile(File file, fs::path path) : file_(std::move(file)), path_(std::move(path)) {}

    File file_;
    fs::path path_;
};

Result<fs::path> lookUpExecutable(const LauncherOptions& options) {
    if (!options.executable.empty()) return options.executable;
    return platform::executablePath();
}

// D/.N<suffix> for the executable D/N.
fs::path besideExecutable(const fs::path& executable, std::string_view suffix) {
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "." + string.
    std::string name = ".";
    name += executable.filename().string();
    name += suffix;
    return executable.parent_path() / name;
}

std::string withoutWhiteSpace(std::string_view text) {
    std::string kept;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') kept += c;
    }
    return kept;
}

std::optional<std::string> decodeBase64(std::string_view text) {
    std::string input = withoutWhiteSpace(text);
    if (input.empty() || input.size() % 4 != 0) return std::nullopt;
    std::string output(input.size() / 4 * 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(output.data()),
                                 reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size()));
    if (length < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as decoded zero bytes.
    std::size_t padding = input.ends_with("==") ? 2 : input.ends_with("=") ? 1 : 0;
    output.resize(static_cast<std::size_t>(length) - padding);
    return output;
}

// The build's public key: PEM text, or base64 of the raw 32-byte Ed25519 key.
Result<Pkey> parsePublicKey(std::string_view text) {
    Pkey key;
    if (text.find("-----BEGIN") != std::string_view::npos) {
        std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
        if (bio) key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
        if (!key) return fail("invalid launcher public key: unreadable PEM");
        if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
            return fail("invalid launcher public key: not an Ed25519 key");
        return key;
    }
    std::optional<std::string> raw = decodeBase64(text);
    if (!raw || raw->size() != kRawPublicKeySize)
        return fail("invalid launcher public key: neither PEM nor base64 of 32 bytes");
    key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(raw->data()), raw->size()));
    if (!key) return fail("invalid launcher public key: rejected by OpenSSL");
    return key;
}

// A detached signature as published: 64 raw bytes, or base64 of them.
Result<std::string> parseSignature(std::string_view file) {
    if (file.size() == kSignatureSize) return std::string(file);
    std::optional<std::string> decoded = decodeBase64(file);
    if (!decoded || decoded->size() != kSignatureSize)
        return fail("launcher signature is neither 64 bytes nor base64 of them");
    return *decoded;
}

// GETs `url`, following redirects but never to plain http away from
// loopback, and hands the body of a 200 response to `sink` chunk by chunk.
// Fails with "bad status: <code and reason>" for any other final status.
Status fetch(const std::string& url, const std::function<Status(std::string_view)>& sink) {
    http::Request request;
    request.url = url;
    request.max_redirects = kMaxRedirects;
    request.https_only = true;
    std::optional<http::ResponseHead> refused;
    Status sunk;
    http::Handlers handlers;
    handlers.on_head = [&](const http::ResponseHead& head) {
        if (head.status == 200) return true;
        refused = head;
        return false;
    };
    handlers.on_body = [&](std::string_view chunk) {
        sunk = sink(chunk);
        return sunk.has_value();
    };
    Result<http::ResponseHead> head = http::stream(request, handlers);
    if (refused) return failf("bad status: %s", refused->statusText());
    if (!sunk) return sunk;
    if (!head) return std::unexpected(head.error());
    return {};
}

Result<std::string> fetchSignatureFile(const std::string& url) {
    std::string body;
    Status fetched = fetch(url, [&](std::string_view chunk) -> Status {
        if (body.size() + chunk.size() > kMaxSignatureFile)
            return failf("larger than %d bytes", static_cast<int>(kMaxSignatureFile));
        body.append(chunk);
        return {};
    });
    if (!fetched) return std::unexpected(fetched.error());
    return body;
}

Status verifySignature(std::string_view content, const std::string& url, std::string_view public_key) {
    Result<Pkey> key = parsePublicKey(public_key);
    if (!key) return std::unexpected(key.error());
    Result<std::string> file = fetchSignatureFile(url + ".sig");
    if (!file) return failf("failed to download the launcher signature: %s", file.error());
    Result<std::string> signature = parseSignature(*file);
    if (!signature) return std::unexpected(signature.error());

    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    // Ed25519 hashes internally, so no digest is named.
    bool valid =
        ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) == 1 &&
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                         reinterpret_cast<const unsigned char*>(content.data()), content.size()) == 1;
    if (!valid) return fail("launcher signature does not verify");
    return {};
}

// Nothing that merely arrived with status 200 (an error page, a truncated
// file) may take the launcher's place, and with a key only what its holder
// signed may.
Status verifyDownload(std::string_view content, const std::string& url, std::string_view public_key) {
    if (Status image = platform::checkExecutableImage(content); !image)
        return failf("downloaded launcher refused: %s", image.error());
    if (public_key.empty()) return {};
    return verifySignature(content, url, public_key);
}

// Writes D/.N.new (rwxr-xr-x), creating or emptying it.
Status writeNewExecutable(const fs::path& path, std::string_view content) {
    File file(std::fopen(path.c_str(), "wbe"));
    if (!file) return fail(systemError());
    if (std::fwrite(content.data(), 1, content.size(), file.get()) != content.size()) return fail(systemError());
    if (std::fclose(file.release()) != 0) return fail(systemError());
    std::error_code ec;
    fs::permissions(path, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) return fail(ec.message());
    return {};
}

// Puts `content` in place of `target` by way of D/.N.new and D/.N.old, so
// that a failure leaves the old executable under its own name (or, when even
// moving it back fails, under the .old name given in the log).
Status replaceExecutable(const fs::path& target, std::string_view content) {
    fs::path fresh = besideExecutable(target, ".new");
    fs::path old = besideExecutable(target, ".old");
    if (Status written = writeNewExecutable(fresh, content); !written) return written;

    std::error_code ec;
    // A leftover of an earlier update whose process has ended.
    fs::remove(old, ec);
    fs::rename(target, old, ec);
    if (ec) return fail(ec.message());
    fs::rename(fresh, target, ec);
    if (ec) {
        Error first(ec.message());
        std::error_code back;
        fs::rename(old, target, back);
        if (back) logf("Launcher executable left as %s: %s", old.string(), back.message());
        return std::unexpected(first);
    }
    // The running process keeps its image; the name beginning with a dot
    // already hides the file where removing it fails.
    fs::remove(old, ec);
    return {};
}

// Replaces the running executable with the temporary file's content.
Status replaceRunningExecutable(const LauncherOptions& options, const std::string& url, TempFile& temp) {
    Result<fs::path> target = lookUpExecutable(options);
    if (!target) return std::unexpected(target.error());
    Result<std::string> content = temp.readAll();
    if (!content) return std::unexpected(content.error());
    if (Status verified = verifyDownload(*content, url, options.launcher_public_key); !verified) return verified;
    return replaceExecutable(*target, *content);
}

// The launcher is fetched over https only (plain http only from loopback).
Status downloadLauncher(const std::string& url, const fs::path& path) {
    TransferLimits limits;
    limits.https_only = true;
    return downloadFile(url, path.string(), nullptr, limits);
}

std::string digestOrEmpty(const fs::path& path) {
    Result<std::string> digest = hash_file_md5(path.string());
    return digest ? *digest : std::string();
}

}  // namespace

void Launcher::DoLauncherUpdate() {
    const std::string& url = options_.launcher_download_url;
    if (url.empty()) return;
    wg.add(1);
    try {
        std::thread([this, url] {
            struct Done {
                WaitGroup& wg;
                ~Done() { wg.done(); }
            } done{wg};
            if (Status updated = doLauncherUpdate(url); !updated)
                logf("Failed to update launcher from %s err %s", url, updated.error());
        }).detach();
    } catch (const std::system_error& error) {
        // Without a task nothing would ever take the count back, and Exit would wait forever.
        wg.done();
        logf("Failed to update launcher from %s err %s", url, error.what());
    }
}

Status Launcher::doLauncherUpdate(const std::string& url) {
    Result<TempFile> temp = TempFile::create(platform::tempDir());
    if (!temp) {
        logf("%s", temp.error());
        return std::unexpected(temp.error());
    }
    if (Status downloaded = downloadLauncher(url, temp->path()); !downloaded) {
        logf("%s", downloaded.error());
        return downloaded;
    }
    if (!executable_) {
        logf("Failed to get executable path for current programm!");
        return std::unexpected(executable_.error());
    }
    logf("Checking md5 for launcher exe's %s %s\n", executable_->string(), temp->path().string());
    if (digestOrEmpty(*executable_) == digestOrEmpty(temp->path())) {
        logf("Launcher is up to date");
        return {};
    }
    logf("New Launcher hash differs");
    if (Status replaced = replaceRunningExecutable(options_, url, *temp); !replaced) {
        logf("%s", replaced.error());
        return replaced;
    }
    return {};
}

}  // namespace zorvik
