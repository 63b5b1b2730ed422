// --version and --help. The help names the real files of this executable, found the same way
// the daemon finds them, so an operator sees where this copy reads and writes.
#include "service/command_line.h"

#include <cstring>
#include <string>

#include "platform/toolkit/exe_path.h"
#include "service/build_version.h"

namespace {

// Both values are compiled in, so this reads no file or setting; a build that defines neither
// macro prints "segment-uploader 0.0.0 (build unknown)".
void print_version(FILE* out) {
    fprintf(out, "segment-uploader %s (build %s)\n", kSegupVersion, kSegupBuild);
}

void print_help(FILE* out) {
    std::string place = toolkit::exeDir();
    std::string self = toolkit::exeFullPath();
    // One failed lookup replaces both strings, so the text never mixes a real path with a
    // placeholder.
    if (place.empty() || self.empty()) {
        place = "the executable's directory";
        self = "<executable>";
    }
    // The five arguments fill the %s marks by position, so rewording the text must keep their
    // order. With self "/opt/su/segment-uploader", the last two give
    // "/opt/su/segment-uploader.ini" and "/opt/su/segment-uploader.log".
    fprintf(out,
            "usage: segment-uploader [--version | --help | --check]   (others are ignored)\n"
            "Uploads the finished MPEG-TS segment files in %s to the object store,\n"
            "deletes each one once stored and reports it to the device API; runs in the\n"
            "foreground until SIGINT (SIGHUP reloads the settings and %s.ini).\n"
            "Settings: %sconfigstorage.ini, read at start-up and again on SIGHUP.\n"
            "Writes: %s.ini, %s.log and, when STATUS METRICS_FILE is set, the metrics file.\n"
            "--check: checks the settings, the database, the endpoints and the directory, one\n"
            "line each, and exits (0: all ok) without starting; run it before enabling.\n",
            place.c_str(), self.c_str(), place.c_str(), self.c_str(), self.c_str());
}

}  // namespace

bool answer_command_line(int argc, const char* const* argv, FILE* out) {
    // Keeps argv[1] from being read as a string when no argument was given.
    if (argc < 2)
        return false;
    // The match is exact and on the first argument alone: "--check --help" or "--Version" falls
    // through to false.
    if (strcmp(argv[1], "--version") == 0) {
        print_version(out);
        return true;
    }
    if (strcmp(argv[1], "--help") == 0) {
        print_help(out);
        return true;
    }
    return false;
}
