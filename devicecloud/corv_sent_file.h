// Which file a form upload sent: the identity of the descriptor it read, for a caller that acts
// on the file's name afterwards (the upload cycle deletes the file only while its name still
// refers to this very file). Filled by CorvUploadFileSent; a plain value, no thread contract.
#pragma once

#include <sys/types.h>

#include <ctime>

#include "devicecloud/corv_putret.h"

struct CorvSentFile {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};  // last modification, unchanged from the open to the end of the send
};

// CorvUploadFile, and on result 0 the identity of the file sent in *sent (null: not wanted).
// The file is opened without following a symbolic link and only as a regular file; one whose
// size or modification time changed between the open and the end of the send fails with -3
// ("read file error") and no identity.
int CorvUploadFileSent(const char* filePath, const char* upHost, const char* token, const char* key,
                       const char** params, int paramCount, const char* mimeType,
                       CorvPutret* putret, CorvSentFile* sent);
