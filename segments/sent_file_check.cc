// still_names_sent_file: one lstat compared with the identity the upload recorded.
#include "segments/sent_file_check.h"

#include <sys/stat.h>

bool still_names_sent_file(const std::string& path, const CorvSentFile& sent) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == sent.dev &&
           st.st_ino == sent.ino && st.st_size == sent.size &&
           st.st_mtim.tv_sec == sent.mtime.tv_sec && st.st_mtim.tv_nsec == sent.mtime.tv_nsec;
}
