// The host utilities, over /proc and interface control requests. They keep no state between
// calls; see host_utils.h for the thread of each.
#include "service/host_utils.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/c_handle.h"
#include "common/progress_line.h"
#include "common/unique_fd.h"
#include "service/exe_link.h"
#include "service/process_name.h"

namespace {

constexpr size_t kBufSize = 1024;

// Reads at most kBufSize bytes of the cmdline file at path into buf; false when it cannot be
// opened. The bytes read are in *len.
bool read_cmdline(const char* path, char* buf, size_t* len) {
    c_handle<FILE, fclose> f(fopen(path, "r"));
    if (!f)
        return false;
    *len = fread(buf, 1, kBufSize, f.get());
    return true;
}

// The leading decimal digits of a /proc entry name, 0 when it has none. Stops before the
// value could overflow: no process id is that long.
long leading_number(const char* name) {
    long value = 0;
    for (const char* p = name; *p >= '0' && *p <= '9'; ++p) {
        if (value > 100000000L)
            return -1;
        value = value * 10 + (*p - '0');
    }
    return value;
}

}  // namespace

char* get_exe_path(char* buf, int size) {
    return exe_dir_from_link("/proc/self/exe", buf, size);
}

bool isSingleProcess() {
    char path[kBufSize];
    char cmdline[kBufSize];
    memset(path, 0, sizeof(path));
    memset(cmdline, 0, sizeof(cmdline));
    long self = static_cast<long>(getpid());
    progress_line("pid = %ld\n", self);

    snprintf(path, sizeof(path), "/proc/%ld/cmdline", self);
    size_t len = 0;
    if (!read_cmdline(path, cmdline, &len))
        return false;
    std::string self_name = process_name_from_cmdline(cmdline, len);
    progress_line("self_final_name = %s\n", self_name.c_str());
    // Without a name of our own (a word too long to hold) there is nothing to compare.
    if (self_name.empty())
        return false;

    c_handle<DIR, closedir> proc(opendir("/proc"));
    if (!proc)
        return false;  // no listing: run without the guard
    while (struct dirent* entry = readdir(proc.get())) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strcmp(name, "thread-self") == 0 ||
            strcmp(name, "self") == 0) {
            continue;
        }
        if (leading_number(name) == self)
            continue;
        memset(path, 0, sizeof(path));
        memset(cmdline, 0, sizeof(cmdline));
        // Entry names are at most 255 bytes, so the path always fits.
        snprintf(path, sizeof(path), "/proc/%s/cmdline", name);
        if (!read_cmdline(path, cmdline, &len))
            continue;
        std::string other = process_name_from_cmdline(cmdline, len);
        if (!other.empty() && other == self_name) {
            progress_line("full_name = %s\n", path);
            progress_line("other_final_name: %s\n", other.c_str());
            return true;
        }
    }
    return false;
}

int getIP(std::string name, std::string& out) {
    unique_fd sock(socket(AF_INET, SOCK_DGRAM, 0));
    if (sock.get() < 0)
        return -1;

    char buf[kBufSize];
    memset(buf, 0, sizeof(buf));
    struct ifconf ifc;
    memset(&ifc, 0, sizeof(ifc));
    ifc.ifc_len = static_cast<int>(sizeof(buf));
    ifc.ifc_buf = buf;
    if (ioctl(sock.get(), SIOCGIFCONF, &ifc) < 0)
        return -1;

    size_t count = static_cast<size_t>(ifc.ifc_len) / sizeof(struct ifreq);
    const struct ifreq* entries = reinterpret_cast<const struct ifreq*>(buf);
    for (size_t i = 0; i < count; ++i) {
        // Ask on a copy: the answer would overwrite the entry's address family.
        struct ifreq req;
        memcpy(&req, &entries[i], sizeof(req));
        if (ioctl(sock.get(), SIOCGIFFLAGS, &req) < 0)
            return -1;
        std::string if_name(entries[i].ifr_name, strnlen(entries[i].ifr_name, IFNAMSIZ));
        if ((req.ifr_flags & IFF_UP) && if_name == name) {
            struct sockaddr_in addr;
            memcpy(&addr, &entries[i].ifr_addr, sizeof(addr));
            char text[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text)) == nullptr)
                return -1;
            out = text;
            return 0;
        }
    }
    return -1;
}
