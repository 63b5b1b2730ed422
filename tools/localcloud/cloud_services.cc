// Upload, report and control handling of the local cloud.
#include "tools/localcloud/cloud_services.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <utility>

#include "common/c_handle.h"
#include "tools/localcloud/cloud_crypto.h"
#include "tools/localcloud/device_signature_verifier.h"
#include "tools/localcloud/multipart_form.h"
#include "tools/localcloud/upload_token_verifier.h"

namespace localcloud {
namespace {

using json_ptr = c_handle<cJSON, cJSON_Delete>;

// Answers uploads and segment reports, and lets a client change the planned faults while the
// servers run. Each server passes its requests to one handler, which diverts control requests
// first, then checks path, method, content and credentials and stops at the first refusal. An
// accepted upload goes to the object store and is then logged; an accepted report is kept only as
// a line in the activity log. Handlers read the configuration without a lock, so it must stay
// unchanged once the servers run.
constexpr const char* kMetaPrefix = "x-vr-meta-";
// Members that a report must carry as whole numbers; a name added here becomes mandatory and is
// copied into the record under the same name.
const char* const kReportNumbers[] = {"start", "vd",      "ad",       "tvd",
                                      "tad",   "current", "sequence", "frameStatus"};

int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Builds one records line: {"time_ms":..,"service":..,"status":..,"outcome":.., more...}.
class json_record {
  public:
    // Leaves the object without its closing brace. The four members written here mean that later
    // ones can start with a comma without testing whether they come first.
    json_record(const char* service, int status, const char* outcome) {
        text_ = "{\"time_ms\":" + std::to_string(wall_clock_ms()) +
                ",\"service\":" + json_quote(service) + ",\"status\":" + std::to_string(status) +
                ",\"outcome\":" + json_quote(outcome);
    }
    json_record& text(const char* name, const std::string& value) {
        text_ += std::string(",") + json_quote(name) + ":" + json_quote(value);
        return *this;
    }
    // Pastes `json` as it stands, so it must already be one complete JSON value, such as a number
    // or a finished object. Strings belong in text(), which quotes them.
    json_record& raw(const char* name, const std::string& json) {
        text_ += std::string(",") + json_quote(name) + ":" + json;
        return *this;
    }
    // Closes a copy and leaves text_ open, so the record itself can still be extended afterwards.
    std::string done() const { return text_ + "}"; }

  private:
    std::string text_;
};

http_response json_answer(int status, const std::string& body) {
    return http_response{status, body, {}};
}

}  // namespace

// The argument is moved from first, so the other initialisers must read config_, which has to stay
// declared before them. The servers receive pointers to the fault plans and tls_ and lambdas
// holding `this`; they are declared last so that they are destroyed before what they use, and the
// object must stay at one address.
cloud_services::cloud_services(cloud_config config)
    : config_(std::move(config)),
      store_(config_.store),
      upload_server_(
          [this](const http_request& r) { return handle_upload(r); }, &upload_faults_,
          [this](const http_request& r, const request_fault& f) { log_fault("upload", r, f); },
          config_.max_body, config_.tls_cert.empty() ? nullptr : &tls_),
      report_server_(
          [this](const http_request& r) { return handle_report(r); }, &report_faults_,
          [this](const http_request& r, const request_fault& f) { log_fault("report", r, f); },
          config_.max_body, config_.tls_cert.empty() ? nullptr : &tls_) {}

// Runs the steps in order and returns the first error; each later step is skipped once `error` is
// set. Certificate and faults come before the servers, so the first request already meets them.
std::string cloud_services::start() {
    std::error_code ec;
    std::filesystem::create_directories(config_.store, ec);
    // create_directories returns false for a folder that already exists, so success is judged by
    // `ec` instead.
    if (ec)
        return "cannot create store " + config_.store + ": " + ec.message();
    std::string error = log_.open(config_.records);
    if (error.empty() && !config_.tls_cert.empty())
        error = tls_.load(config_.tls_cert, config_.tls_key);
    if (error.empty())
        error = upload_faults_.set(config_.fault_upload);
    if (error.empty())
        error = report_faults_.set(config_.fault_report);
    if (error.empty())
        error = upload_server_.start(config_.upload_port);
    if (error.empty())
        error = report_server_.start(config_.report_port);
    return error;
}

void cloud_services::stop() {
    upload_server_.stop();
    report_server_.stop();
}

void cloud_services::log_fault(const char* service, const http_request& request,
                               const request_fault& fault) {
    // Only a status fault has a code to record. Drop, cut, garbage and a delay alone are logged
    // with status 0.
    log_.write(
        std::string(service) + " fault: " + fault.describe() + " for " + request.method + " " +
            request.target,
        json_record(service, fault.action == fault_action::kStatus ? fault.status : 0, "fault")
            .text("fault", fault.describe())
            .text("path", request.target)
            .done());
}

// Takes one command per line, and either server accepts commands for both services. Lines take
// effect as they are read, so those before a refused line stay in force.
http_response cloud_services::handle_control(const http_request& request) {
    if (request.method != "POST")
        return json_answer(405, json_error_body("POST a command"));
    std::istringstream lines(request.body);
    std::string line;
    std::string applied;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string service;
        words >> service;
        std::string fault_text;
        // The rest of the line keeps its leading blank, which the fault parser skips: "upload
        // status=503,count=2" yields " status=503,count=2". A bare "upload" yields an empty text,
        // which sets a plan without a fault.
        std::getline(words, fault_text);
        std::string error;
        if (service.empty())
            continue;
        if (service == "clear") {
            upload_faults_.set("clear");
            report_faults_.set("clear");
        } else if (service == "upload") {
            error = upload_faults_.set(fault_text);
        } else if (service == "report") {
            error = report_faults_.set(fault_text);
        } else {
            error = "unknown command \"" + service + "\"";
        }
        // The plan named by the refused line keeps its former fault, because set() changes nothing
        // when it returns an error.
        if (!error.empty()) {
            log_.write("control refused: " + error, std::string());
            return json_answer(400, json_error_body(error));
        }
        log_.write("control: " + line, std::string());
        applied += applied.empty() ? "" : "; ";
        applied += line;
    }
    return json_answer(200, "{\"ok\":true,\"applied\":" + json_quote(applied) + "}");
}

http_response cloud_services::handle_upload(const http_request& request) {
    if (request.path() == kControlPath)
        return handle_control(request);
    // Logs a refusal and builds its answer in one step, so that both carry the same reason.
    // Callers pass empty strings for the key or access key while these are not yet known, and the
    // record then omits them.
    auto refuse = [&](int status, const std::string& why, const std::string& key,
                      const std::string& access_key) {
        std::string line = "upload " + std::to_string(status) + " refused: " + why;
        json_record record("upload", status, "refused");
        record.text("reason", why);
        if (!key.empty()) {
            line += " (key " + key + ")";
            record.text("key", key);
        }
        if (!access_key.empty())
            record.text("access_key", access_key);
        log_.write(line, record.done());
        return json_answer(status, json_error_body(why));
    };
    if (request.path() != "/")
        return refuse(404, "no such endpoint " + request.path(), "", "");
    if (request.method != "POST")
        return refuse(405, "uploads are POSTed", "", "");
    std::optional<std::string> boundary =
        multipart_boundary(request.header("Content-Type").value_or(""));
    if (!boundary)
        return refuse(400, "body is not multipart/form-data with a boundary", "", "");
    multipart_form form = parse_multipart_form(request.body, *boundary);
    if (!form.error.empty())
        return refuse(400, "malformed form: " + form.error, "", "");
    // Checking presence here lets the lookups below use operator[] without adding empty fields to
    // the form.
    for (const char* required : {"token", "key", "file"}) {
        if (form.fields.count(required) == 0) {
            return refuse(400, std::string("form lacks the field \"") + required + "\"", "", "");
        }
    }
    const std::string& key = form.fields["key"];
    token_check token = check_upload_token(form.fields["token"], key, config_.bucket,
                                           config_.accounts, unix_seconds());
    // The token is checked against the object key of this form before anything is stored. The
    // access key it names is logged even on refusal, to show whose upload failed.
    if (!token.ok)
        return refuse(401, "bad upload token: " + token.reason, key, token.access_key);
    std::string key_fault = object_key_fault(key);
    if (!key_fault.empty())
        return refuse(400, key_fault, key, token.access_key);

    const std::string& bytes = form.fields["file"];
    std::string error = store_.put(key, bytes);
    // The status depends on the wording of the store's error: a text containing "in the way" gives
    // 409, any other 500. Rewording that message in the store would change the answer.
    if (!error.empty()) {
        return refuse(error.find("in the way") != std::string::npos ? 409 : 500, error, key,
                      token.access_key);
    }
    std::string hash = sha256_hex(bytes);
    std::string meta_json = "{";
    std::string meta_line;
    // Gathers the metadata fields twice, as a JSON object for the record and as short text for the
    // log line. A field "x-vr-meta-a" with value "1" gives {"x-vr-meta-a":"1"} and " a=1".
    for (const auto& field : form.fields) {
        if (field.first.compare(0, std::strlen(kMetaPrefix), kMetaPrefix) != 0)
            continue;
        // A size above 1 means that a member already follows the opening brace, so a comma is due.
        meta_json += (meta_json.size() > 1 ? "," : "") + json_quote(field.first) + ":" +
                     json_quote(field.second);
        meta_line += " " + field.first.substr(std::strlen(kMetaPrefix)) + "=" + field.second;
    }
    meta_json += "}";
    log_.write("upload 200 stored " + key + " (" + std::to_string(bytes.size()) + " bytes," +
                   (meta_line.empty() ? " no metadata" : meta_line) + ")",
               json_record("upload", 200, "stored")
                   .text("key", key)
                   .raw("size", std::to_string(bytes.size()))
                   .text("sha256", hash)
                   .raw("connection", std::to_string(request.connection))
                   .raw("began_ms", std::to_string(request.began_ms))
                   .text("access_key", token.access_key)
                   .raw("file_type", std::to_string(token.file_type))
                   .raw("deadline", std::to_string(token.deadline))
                   .raw("meta", meta_json)
                   .done());
    return json_answer(200, "{\"key\":" + json_quote(key) + ",\"hash\":" + json_quote(hash) +
                                ",\"size\":" + std::to_string(bytes.size()) + "}");
}

http_response cloud_services::handle_report(const http_request& request) {
    if (request.path() == kControlPath)
        return handle_control(request);
    // Keeps the path and the whole body in the record, unlike an upload refusal, so that a
    // rejected report can still be examined.
    auto refuse = [&](int status, const std::string& why, const std::string& access_key) {
        std::string line = "report " + std::to_string(status) + " refused: " + why;
        json_record record("report", status, "refused");
        record.text("reason", why).text("path", request.target).text("body", request.body);
        if (!access_key.empty()) {
            line += " (device " + access_key + ")";
            record.text("access_key", access_key);
        }
        log_.write(line, record.done());
        return json_answer(status, json_error_body(why));
    };
    if (request.path() != kReportPath)
        return refuse(404, "no such endpoint " + request.path(), "");
    if (request.method != "POST")
        return refuse(405, "reports are POSTed", "");
    // Uses the full target, query included, because the signature covers it; path() served only
    // for routing. The check precedes parsing, so a body with a bad signature never reaches the
    // JSON parser.
    device_signature_check signature = check_device_signature(
        request.header("Authorization"), request.method, request.target, request.header("Host"),
        request.header("Content-Type"), request.body, config_.devices);
    if (!signature.ok)
        return refuse(401, signature.reason, signature.access_key);

    json_ptr json(cJSON_ParseWithLength(request.body.data(), request.body.size()));
    if (!json || !cJSON_IsObject(json.get())) {
        return refuse(400, "report body is not a JSON object", signature.access_key);
    }
    const cJSON* session = cJSON_GetObjectItemCaseSensitive(json.get(), "session");
    // cJSON_IsString answers false for a null item, so a missing member and one of another type
    // are refused alike.
    if (!cJSON_IsString(session)) {
        return refuse(400, "report lacks the string \"session\"", signature.access_key);
    }
    // Built as a success before the numbers are checked. If one fails, refuse() writes its own
    // record and this one is dropped unwritten.
    json_record record("report", 200, "recorded");
    record.text("access_key", signature.access_key)
        .raw("connection", std::to_string(request.connection))
        .raw("began_ms", std::to_string(request.began_ms))
        .text("host", request.header("Host").value_or(""))
        .text("path", request.target)
        .text("session", session->valuestring);
    std::string line =
        "report 200 recorded device " + signature.access_key + " session " + session->valuestring;
    for (const char* name : kReportNumbers) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(json.get(), name);
        // A missing or non-numeric item becomes NAN, which the finiteness test below rejects along
        // with real infinities.
        double v = cJSON_IsNumber(item) ? item->valuedouble : NAN;
        // The bound lies just under 2^53 (about 9.007e15), up to which a double holds every whole
        // number exactly, so the cast to long long neither overflows nor rounds. 12.5 fails the
        // floor test; -3 passes.
        if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > 9.0e15) {
            return refuse(400, std::string("report lacks the whole number \"") + name + "\"",
                          signature.access_key);
        }
        std::string number = std::to_string(static_cast<long long>(v));
        record.raw(name, number);
        // "current" is left out of the readable line only; the record still has it.
        if (std::string(name) != "current")
            line += std::string(" ") + name + "=" + number;
    }
    // The received body is added as a string, so the record also preserves members that were not
    // checked.
    log_.write(line, record.text("body", request.body).done());
    return json_answer(200, "{\"ok\":true}");
}

}  // namespace localcloud
