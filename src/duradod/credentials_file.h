#pragma once

// The credentials file "config.json" in the user data folder
// "zorvik-connect", shared with the managed application, which reads the
// account from it. The launcher reads and rewrites it whole, without a lock.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "duradod/credentials.h"

namespace zorvik {

struct ZorvikDuradodConfig {
    // Kept as read; a new random UUID when there was no usable file.
    std::string Id;
    std::vector<Credentials> Accounts;
    // The file's other members (the managed application's own), in the
    // file's order: each name with its value as JSON text, written back
    // after the accounts.
    std::vector<std::pair<std::string, std::string>> OtherMembers;
};

// The file's full path; touches nothing on disk.
std::filesystem::path GetZorvikDuradodConfigPath();

// The file's record. Fails with the system's error when the file can't be
// opened, with "not a regular file" for anything else in its place (a FIFO, a
// device, a folder: never waited on), when it is larger than 1 MiB, and with
// the decoding error when it is not one JSON object with "id" text and
// "accounts" a list of accounts (names matched ignoring case, null leaving a
// field empty, nesting up to 512 levels). Bytes that are not UTF-8 read as
// U+FFFD, as the writer writes them.
Result<ZorvikDuradodConfig> ReadZorvikDuradodConfig();

// The record held in the file's text `text`, decoded as the read above
// decodes it. Fails (kind bad_data) with the decoding error.
Result<ZorvikDuradodConfig> decodeZorvikDuradodConfig(std::string_view text);

// Replaces the file with the record in its compact written form, through a
// temporary file in the same folder so that a failure leaves the old file
// whole; the file is readable by its owner only. Fails with the system's
// error, for example when the folder is missing.
Status WriteZorvikDuradodConfig(const ZorvikDuradodConfig& config);

// Makes `credentials` the file's only account, keeping the file's Id and its
// other members, or making a new Id when there is no file. A file that is
// there but can't be read (no access, held by another program, half written,
// not a record) fails the save with the read's error and stays as it is.
// Otherwise fails like WriteZorvikDuradodConfig.
Status SaveZorvikDuradodCredentials(const Credentials& credentials);

}  // namespace zorvik
