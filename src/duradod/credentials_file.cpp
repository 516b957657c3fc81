#include "duradod/credentials_file.h"

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "platform/random.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kFolderName = "zorvik-connect";
constexpr std::string_view kFileName = "config.json";

// Far above any real record (a few hundred bytes); a larger file is refused
// unread rather than loaded into memory.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// --- Written form ---------------------------------------------------------

// Length of the well-formed UTF-8 sequence starting at text[i], or 0.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead == 0xE0)
        length = 3, low = 0xA0;
    else if (lead == 0xED)
        length = 3, high = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF)
        length = 3;
    else if (lead == 0xF0)
        length = 4, low = 0x90;
    else if (lead == 0xF4)
        length = 4, high = 0x8F;
    else if (lead >= 0xF1 && lead <= 0xF3)
        length = 4;
    else
        return 0;
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

// A JSON string in the form the managed application writes: HTML-sensitive
// characters and the two line separators escaped, and each byte that is not
// UTF-8 written as U+FFFD.
void appendJsonString(std::string& out, std::string_view text) {
    constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                out += "\\ufffd";
                i += 1;
            } else if (length == 3 && c == 0xE2 && text[i + 1] == '\x80' &&
                       (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
                out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                i += 3;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

// A JSON value of the file in the written form, its texts escaped as the
// writer escapes them. The reader's depth limit bounds the recursion.
void appendJsonValue(std::string& out, const ordered_json& value) {
    if (value.is_string()) {
        appendJsonString(out, value.get_ref<const std::string&>());
    } else if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : value.items()) {
            if (!first) out += ',';
            first = false;
            appendJsonString(out, name);
            out += ':';
            appendJsonValue(out, member);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0) out += ',';
            appendJsonValue(out, value[i]);
        }
        out += ']';
    } else {
        out += value.dump();
    }
}

std::string encode(const ZorvikDuradodConfig& config) {
    std::string out = "{\"id\":";
    appendJsonString(out, config.Id);
    out += ",\"accounts\":[";
    for (std::size_t i = 0; i < config.Accounts.size(); ++i) {
        const Credentials& account = config.Accounts[i];
        if (i > 0) out += ',';
        out += "{\"api_key\":";
        appendJsonString(out, account.ApiKey);
        out += ",\"api_user\":";
        appendJsonString(out, account.ApiUser);
        out += ",\"server_url\":";
        appendJsonString(out, account.ServerUrl);
        out += '}';
    }
    out += ']';
    for (const auto& [name, value] : config.OtherMembers) {
        out += ',';
        appendJsonString(out, name);
        out += ':';
        out += value;
    }
    out += '}';
    return out;
}

// --- Read form ------------------------------------------------------------

// `text` with each byte that is not part of well-formed UTF-8 replaced by
// U+FFFD, as the writer writes it: a strict read would fail and the next
// save would lose the installation's Id.
std::string replaceInvalidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            i += 1;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

// Sets `field` from a text member; null leaves it empty. Members are visited
// in the file's order, so of two names that differ only in case the later
// one wins.
Status readText(const ordered_json& value, std::string_view name, std::string& field) {
    if (value.is_null()) {
        field.clear();
        return {};
    }
    if (!value.is_string())
        return failf(ErrorKind::bad_data, "config: \"%s\" is %s, not a text", name, value.type_name());
    field = value.get<std::string>();
    return {};
}

Result<Credentials> decodeAccount(const ordered_json& value) {
    Credentials account;
    if (value.is_null()) return account;
    if (!value.is_object())
        return failf(ErrorKind::bad_data, "config: an account is %s, not an object", value.type_name());
    for (const auto& [name, member] : value.items()) {
        Status read;
        if (equalsIgnoringCase(name, "api_key"))
            read = readText(member, "api_key", account.ApiKey);
        else if (equalsIgnoringCase(name, "api_user"))
            read = readText(member, "api_user", account.ApiUser);
        else if (equalsIgnoringCase(name, "server_url"))
            read = readText(member, "server_url", account.ServerUrl);
        if (!read) return std::unexpected(read.error());
    }
    return account;
}

Status readAccounts(const ordered_json& value, std::vector<Credentials>& accounts) {
    accounts.clear();
    if (value.is_null()) return {};
    if (!value.is_array())
        return failf(ErrorKind::bad_data, "config: \"accounts\" is %s, not a list", value.type_name());
    for (const ordered_json& element : value) {
        Result<Credentials> account = decodeAccount(element);
        if (!account) return std::unexpected(account.error());
        accounts.push_back(std::move(*account));
    }
    return {};
}

Result<ZorvikDuradodConfig> decode(std::string_view text) {
    Result<ordered_json> parsed = parseJson<ordered_json>(replaceInvalidUtf8(text));
    if (!parsed) {
        // The parser quotes what it read last, which may be part of the key:
        // the error goes to the log, so the quotation stays out.
        const std::string& text = parsed.error().text();
        return fail(ErrorKind::bad_data, text.substr(0, text.find("; last read:")));
    }
    const ordered_json& document = *parsed;
    if (!document.is_object())
        return failf(ErrorKind::bad_data, "config: the file holds %s, not an object", document.type_name());
    ZorvikDuradodConfig config;
    for (const auto& [name, member] : document.items()) {
        Status read;
        if (equalsIgnoringCase(name, "id"))
            read = readText(member, "id", config.Id);
        else if (equalsIgnoringCase(name, "accounts"))
            read = readAccounts(member, config.Accounts);
        else {
            std::string text;
            appendJsonValue(text, member);
            config.OtherMembers.emplace_back(name, std::move(text));
        }
        if (!read) return std::unexpected(read.error());
    }
    return config;
}

// --- Ids and files ---------------------------------------------------------

std::array<unsigned char, 16> randomBytes() {
    std::array<unsigned char, 16> bytes{};
    if (!platform::randomBytes(bytes)) {
        // Without a working random source no id or file name can be trusted.
        logf("the system's random source failed; stopping");
        platform::exitNow(1);
    }
    return bytes;
}

// A random version-4 UUID in its 36-character text form.
std::string newUuid() {
    std::array<unsigned char, 16> bytes = randomBytes();
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    const std::span<const unsigned char> b(bytes);
    return hexText(b.subspan(0, 4)) + "-" + hexText(b.subspan(4, 2)) + "-" + hexText(b.subspan(6, 2)) + "-" +
           hexText(b.subspan(8, 2)) + "-" + hexText(b.subspan(10, 6));
}

// The whole content of the regular file at `path`, up to kMaxFileBytes.
Result<std::string> readSmallFile(const fs::path& path) {
    Result<platform::File> file = platform::openRegularForReading(path);
    if (!file) return std::unexpected(file.error());
    return platform::readToEnd(*file, kMaxFileBytes);
}

}  // namespace

fs::path GetZorvikDuradodConfigPath() {
    fs::path folder = platform::userDataDir(kFolderName);
    return folder.empty() ? fs::path(kFileName) : folder / kFileName;
}

Result<ZorvikDuradodConfig> decodeZorvikDuradodConfig(std::string_view text) { return decode(text); }

Result<ZorvikDuradodConfig> ReadZorvikDuradodConfig() {
    Result<std::string> text = readSmallFile(GetZorvikDuradodConfigPath());
    if (!text) return std::unexpected(text.error());
    return decode(*text);
}

Status WriteZorvikDuradodConfig(const ZorvikDuradodConfig& config) {
    const fs::path path = GetZorvikDuradodConfigPath();
    const std::string bytes = encode(config);
    // The temporary file is created exclusively, so nothing already there, a
    // link included, is written through. The key is in plain text because
    // the managed application reads it so; at least nobody else may read it
    // (mode 0600, or the per-user folder's access list on Windows).
    return platform::writeFileAtomically(path, bytes, "." + std::string(kFileName) + ".", ".tmp");
}

Status SaveZorvikDuradodCredentials(const Credentials& credentials) {
    Result<ZorvikDuradodConfig> read = ReadZorvikDuradodConfig();
    ZorvikDuradodConfig config;
    if (read) {
        config = std::move(*read);
    } else {
        // Only a missing file makes a new record: one that another program
        // holds, or that is half written, still carries the installation's
        // Id and the managed application's own settings.
        std::error_code error;
        fs::file_status status = fs::symlink_status(GetZorvikDuradodConfigPath(), error);
        if (status.type() != fs::file_type::not_found) return std::unexpected(read.error());
        config.Id = newUuid();
    }
    config.Accounts = {credentials};
    return WriteZorvikDuradodConfig(config);
}

}  // namespace zorvik
