// credentials: secrets handed to the service by systemd (LoadCredential=,
// LoadCredentialEncrypted=), read from $CREDENTIALS_DIRECTORY instead of the settings file.
// A file "sk" there replaces [STORAGE] SK, a file "db_password" [MYSQL] PASSWD; the settings
// file may then leave them empty. Called by the daemon's start-up and by --check, on the main
// thread, after the settings file is read.
#pragma once

#include <string>
#include <vector>

#include "settings/settings_table.h"

// Where one secret came from, for --check (never the value).
struct secret_source {
    const char* setting;  // "[STORAGE] SK"
    std::string from;     // "configstorage.ini", "the credential sk (<dir>/sk)" or "nowhere"
};

// Replaces the secrets that credentials_dir (the value of $CREDENTIALS_DIRECTORY; null or empty:
// none) holds. The answer is one line per credential file that exists but cannot be read
// (empty when all went well); *sources, when given, says where each secret came from.
std::vector<std::string> apply_credentials(const char* credentials_dir, settings_values* values,
                                           std::vector<secret_source>* sources = nullptr);
