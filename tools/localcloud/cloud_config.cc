// Command-line and file settings of the local cloud.
#include "tools/localcloud/cloud_config.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace localcloud {

// Kept in step by hand with the names that apply and parse_cloud_config accept. The FAULT texts
// are only stored by this code, which does not check their form.
const char* const kUsage =
    "usage: localcloud [--config FILE] [--store DIR] [--bucket NAME]\n"
    "                  [--upload-port N] [--report-port N] [--ports-file FILE]\n"
    "                  [--records FILE] [--max-body BYTES]\n"
    "                  [--account AK:SK]... [--device AK:SK]...\n"
    "                  [--fault-upload FAULT] [--fault-report FAULT]\n"
    "                  [--tls-cert PEM --tls-key PEM]\n"
    "Plays the object store (POST /) and the device API (POST /v1/device/segments) on\n"
    "127.0.0.1 (https with --tls-cert/--tls-key). Port 0 picks a free port. Secrets given\n"
    "with --account/--device are visible to other local users in the process list; prefer\n"
    "the [accounts]/[devices] file sections.\n"
    "Fault FAULT: status=CODE | delay=MS | drop | cut | garbage, with count=N | always | p=P,\n"
    "seed=S; POST the same to /__control as \"upload FAULT\", \"report FAULT\" or \"clear\".\n";

namespace {

// Trimming '\r' as well lets files with CRLF line ends parse the same. For "  a b\r", b is 2 and e
// is 4, so three characters, "a b", are kept.
std::string trim(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

bool parse_port(const std::string& text, int* port) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good port look bad.
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    // Empty text needs its own test: strtol reads it as 0 with end at the terminator, which would
    // pass as port 0, "pick a free port". Trailing text such as "80x" leaves end on the 'x' and is
    // refused.
    if (text.empty() || *end != '\0' || errno != 0 || v < 0 || v > 65535)
        return false;
    *port = static_cast<int>(v);
    return true;
}

// One setting by name; `from` names where it came from for the error text.
std::string apply(const std::string& name, const std::string& value, cloud_config* config) {
    // Shared by the file and the command line, so names made of two words are accepted with an
    // underscore or a hyphen in both places. An empty return string means success.
    if (name == "store") {
        config->store = value;
    } else if (name == "bucket") {
        config->bucket = value;
    } else if (name == "upload_port" || name == "upload-port") {
        if (!parse_port(value, &config->upload_port))
            return "bad upload port \"" + value + "\"";
    } else if (name == "report_port" || name == "report-port") {
        if (!parse_port(value, &config->report_port))
            return "bad report port \"" + value + "\"";
    } else if (name == "records") {
        config->records = value;
    } else if (name == "ports_file" || name == "ports-file") {
        config->ports_file = value;
    } else if (name == "max_body" || name == "max-body") {
        char* end = nullptr;
        unsigned long long v = std::strtoull(value.c_str(), &end, 10);
        // strtoull accepts a minus sign and wraps the value round, so "-1" would otherwise become
        // the largest possible limit.
        if (value.empty() || *end != '\0' || value[0] == '-')
            return "bad max body \"" + value + "\"";
        config->max_body = static_cast<size_t>(v);
    } else if (name == "fault_upload" || name == "fault-upload") {
        config->fault_upload = value;
    } else if (name == "fault_report" || name == "fault-report") {
        config->fault_report = value;
    } else if (name == "tls_cert" || name == "tls-cert") {
        config->tls_cert = value;
    } else if (name == "tls_key" || name == "tls-key") {
        config->tls_key = value;
    } else {
        return "unknown setting \"" + name + "\"";
    }
    return std::string();
}

// "AK:SK" into the map; the error text names the access key only.
std::string add_pair(const std::string& value, std::map<std::string, std::string>* pairs) {
    // Splits at the first colon, so a secret may contain more of them: "ak:s:k" stores "s:k" under
    // "ak". A repeated access key replaces the earlier secret.
    size_t colon = value.find(':');
    if (colon == std::string::npos || colon == 0)
        return "a key pair must be ACCESS:SECRET";
    (*pairs)[value.substr(0, colon)] = value.substr(colon + 1);
    return std::string();
}

// Applies settings as it reads, so on an error the lines before the bad one have already changed
// *config.
std::string read_file(const std::string& path, cloud_config* config) {
    std::ifstream in(path);
    if (!in)
        return "cannot read " + path;
    std::string line;
    std::string section;
    // The count goes up in the loop header, so blank and comment lines, which use continue, still
    // count and the reported line numbers match the file.
    for (int number = 1; std::getline(in, line); ++number) {
        std::string text = trim(line);
        // Comments are recognised only at the start of a line; a '#' or ';' later on is part of
        // the value.
        if (text.empty() || text[0] == '#' || text[0] == ';')
            continue;
        if (text.front() == '[' && text.back() == ']') {
            section = trim(text.substr(1, text.size() - 2));
            continue;
        }
        // The first '=' separates name from value, so secrets that end in base64 padding stay
        // whole.
        size_t eq = text.find('=');
        if (eq == std::string::npos) {
            return path + ":" + std::to_string(number) + ": expected name = value";
        }
        std::string name = trim(text.substr(0, eq));
        std::string value = trim(text.substr(eq + 1));
        std::string error;
        if (section == "accounts") {
            config->accounts[name] = value;
        } else if (section == "devices") {
            // In [accounts] and [devices] the name is itself the access key, so it is stored as it
            // stands and never reaches apply.
            config->devices[name] = value;
        } else if (section == "localcloud" || section.empty()) {
            // Lines before any section header are treated as if they were in [localcloud].
            error = apply(name, value, config);
        } else {
            error = "unknown section [" + section + "]";
        }
        if (!error.empty())
            return path + ":" + std::to_string(number) + ": " + error;
    }
    return std::string();
}

}  // namespace

std::string parse_cloud_config(int argc, char** argv, cloud_config* config) {
    // The file first, so that flags given beside it win whatever their order.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--config" && i + 1 < argc) {
            // Several --config files are read in the order given, and a later one overrides single
            // settings of an earlier one.
            std::string error = read_file(argv[++i], config);
            if (!error.empty())
                return error;
        } else if (arg.compare(0, 9, "--config=") == 0) {
            std::string error = read_file(arg.substr(9), config);
            if (!error.empty())
                return error;
        }
    }
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Tested before the value handling because help takes no value. Parsing goes on
        // afterwards, so a bad flag elsewhere still returns an error with help set.
        if (arg == "--help" || arg == "-h") {
            config->help = true;
            continue;
        }
        if (arg.compare(0, 2, "--") != 0)
            return "unexpected argument \"" + arg + "\"";
        std::string name = arg.substr(2);
        std::string value;
        // Both "--name=value" and "--name value" work. Only the first '=' splits, so "--store=a=b"
        // sets store to "a=b".
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            return "--" + name + " needs a value";
        }
        std::string error;
        // The file was read in the first pass. The flag is still parsed this far so that its path
        // is consumed and not taken for an unexpected argument.
        if (name == "config")
            continue;
        if (name == "account") {
            error = add_pair(value, &config->accounts);
        } else if (name == "device") {
            error = add_pair(value, &config->devices);
        } else {
            error = apply(name, value, config);
        }
        if (!error.empty())
            return "--" + name + ": " + error;
    }
    // Derived only after both passes, when store has its final value from file or flags.
    if (config->records.empty())
        config->records = config->store + "/.localcloud-records.jsonl";
    // Both or neither must be set. Checking at the end lets one come from the file and the other
    // from a flag.
    if (config->tls_cert.empty() != config->tls_key.empty())
        return "--tls-cert and --tls-key go together";
    return std::string();
}

}  // namespace localcloud
