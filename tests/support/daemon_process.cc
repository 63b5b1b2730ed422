/*
 * Copies the daemon's binary into a private directory, launches it as a child process and watches
 * it by polling. A child goes from start(), which records its pid, to reap(), the one place that
 * calls waitpid and stores the raw status. The pair pid_ and status_ is the state the other
 * methods share: a positive pid with no status means the child has not been collected yet. Output
 * travels through a file that is read again at each look, so waiting for text needs no pipe or
 * reader thread.
 */
#include "tests/support/daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/poll_until.h"
#include "tests/support/read_whole.h"

extern char** environ;

namespace {

// The pid keeps test processes apart and the counter keeps objects within one process apart:
// process 1234 gets segup-1234-0, then segup-1234-1.
std::string unique_name() {
    static std::atomic<unsigned> counter{0};
    return "segup-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

constexpr auto kPollStep = std::chrono::milliseconds(20);

// A cross build's tests run under an emulator (CMAKE_CROSSCOMPILING_EMULATOR, e.g.
// "qemu-aarch64-static -L /"), and so does the daemon they start: its words, separated by
// spaces, come first on the command line. Empty in a native build.
std::vector<std::string> emulator_words() {
    std::vector<std::string> words;
    std::istringstream text(SEGUP_TEST_EMULATOR);
    for (std::string word; text >> word;)
        words.push_back(word);
    return words;
}

}  // namespace

daemon_process::daemon_process() : daemon_process(Options{}) {}

// The initialisers run in the order the members are declared, so dir_ and name_ must stay declared
// ahead of the paths built from them.
daemon_process::daemon_process(const Options& options)
    : name_(options.name.empty() ? unique_name() : options.name),
      exe_path_(dir_.file(name_)),
      output_path_(dir_.file("output.txt")),
      output_fd_(options.output_fd),
      args_(options.args) {
    std::string source = options.source.empty()
                             ? std::string(SEGUP_BINARY_DIR) + "/segment-uploader"
                             : options.source;
    std::filesystem::copy_file(source, exe_path_);
    // Adds the owner's bits without taking others away, so the copy can be executed even if the
    // source file lacked that mode.
    std::filesystem::permissions(exe_path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
}

// The blocking reap after SIGKILL leaves no zombie, and the child is gone before dir_ is
// destroyed.
daemon_process::~daemon_process() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        reap(true);
    }
}

void daemon_process::write_file(const std::string& file, const std::string& content) const {
    std::ofstream out(dir_.file(file), std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing here makes a failed write throw; the stream's destructor would drop the error
    // silently.
    if (!out.flush())
        throw std::runtime_error("cannot write " + dir_.file(file));
}

std::optional<std::string> daemon_process::read_file(const std::string& file) const {
    return read_whole(dir_.file(file));
}

void daemon_process::start(const Env& env) {
    // A daemon that has ended still counts as running here until running(), wait_exit() or another
    // caller of reap() has collected its status.
    if (pid_ > 0 && !status_)
        throw std::runtime_error("the daemon already runs");

    // A map gives one entry per variable, so a value from env replaces the inherited one instead
    // of standing beside it as a duplicate.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        size_t eq = kv.find('=');
        if (eq != std::string::npos)
            vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& kv : env)
        vars[kv.first] = kv.second;
    std::vector<std::string> env_strings;
    for (const auto& kv : vars)
        env_strings.push_back(kv.first + "=" + kv.second);
    // The pointers are taken only once env_strings is complete, because a later push_back could
    // move the strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> emulator = emulator_words();
    std::vector<char*> argv;
    for (std::string& word : emulator)
        argv.push_back(word.data());
    argv.push_back(exe_path_.data());
    for (std::string& arg : args_)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // posix_spawn rather than fork: the test process may run server threads.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output_fd_ >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output_fd_, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // Must follow the action that sets up stdout. Sharing one open file, and so one offset, keeps
    // the two streams from overwriting each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals are inherited across a spawn. If the test process ignores SIGPIPE,
    // wait_until_ready() under the emulator would otherwise see that bit set from the start.
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        throw std::runtime_error("posix_spawn " + exe_path_ + " failed");
    // Reached only on success, so a failed start keeps the previous pid and status.
    pid_ = pid;
    status_.reset();
}

bool daemon_process::reap(bool block) {
    // Once collected, the pid no longer belongs to this child and may be reused, so waitpid is not
    // called again and the stored status answers.
    if (pid_ <= 0 || status_)
        return status_.has_value();
    int status = 0;
    pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_)
        status_ = status;
    return status_.has_value();
}

bool daemon_process::running() {
    return pid_ > 0 && !reap(false);
}

std::string daemon_process::output() const {
    return read_file("output.txt").value_or("");
}

bool daemon_process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    // Whether it ended is asked before its output is read, so the last look sees all of it.
    bool seen = false;
    poll_until(
        [&] {
            const bool ended = !running();
            seen = output().find(text) != std::string::npos;
            return seen || ended;
        },
        timeout, kPollStep);
    // The poll also stops when the daemon ends, so its own result would not tell whether the text
    // was found.
    return seen;
}

bool daemon_process::wait_until_ready(std::chrono::milliseconds timeout) {
    // Natively: the process catches both SIGINT and SIGHUP. Under the emulator, which catches
    // every fatal signal itself from its first instruction, the daemon's own state is not
    // visible there; what is: SIGPIPE ignored, which the daemon does just before it holds
    // SIGINT and SIGHUP until its handlers run. One more poll step covers that next call.
    const bool emulated = !emulator_words().empty();
    const std::string field = emulated ? "SigIgn:" : "SigCgt:";
    // Signal n is bit n-1 of the mask: SIGHUP (1) and SIGINT (2) give 0x3, SIGPIPE (13) gives
    // 0x1000.
    const unsigned long long wanted =
        emulated ? (1ULL << (SIGPIPE - 1)) : (1ULL << (SIGINT - 1)) | (1ULL << (SIGHUP - 1));
    bool ended = false;
    const bool caught = poll_until(
        [&] {
            ended = !running();
            if (ended)
                return true;
            std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind(field, 0) != 0)
                    continue;
                // The value is hexadecimal after a tab, which stoull skips. Further caught or
                // ignored signals do no harm, since only the wanted bits are compared.
                unsigned long long bits = std::stoull(line.substr(field.size()), nullptr, 16);
                return (bits & wanted) == wanted;
            }
            return false;
        },
        timeout, kPollStep);
    if (ended || !caught)
        return false;
    if (emulated)
        std::this_thread::sleep_for(kPollStep);
    return running();
}

bool daemon_process::send_signal(int sig) {
    // kill also succeeds on a zombie; asking running() first collects an ended daemon and makes
    // the answer false.
    return running() && kill(pid_, sig) == 0;
}

std::optional<int> daemon_process::wait_exit(std::chrono::milliseconds timeout) {
    bool reaped = false;
    poll_until(
        [&] {
            reaped = reap(false);
            return reaped || pid_ <= 0;
        },
        timeout, std::chrono::milliseconds(10));
    // Asking again after the exit gives the same stored status; a daemon never started gives
    // nullopt without waiting for the deadline.
    return reaped ? status_ : std::nullopt;
}

bool exited_with(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

bool killed_by(const std::optional<int>& status, int sig) {
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == sig;
}
