// Whether a segment file's name still refers to the file that was uploaded, asked by the
// upload pass just before it deletes the file by its name. Upload pass thread.
#pragma once

#include <string>

#include "devicecloud/corv_sent_file.h"

// True when path names, without following a link, a regular file with the device, inode, size
// and modification time of the file sent. False when it is gone, replaced, or written to
// since it was sent: the pass then leaves it for a later pass.
bool still_names_sent_file(const std::string& path, const CorvSentFile& sent);
