// The journal's record lines: writing them with their checksum, reading them back.
#include "reports/journal_records.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "common/crc32.h"
#include "common/whole_number.h"

namespace {

// A blank separates fields and a newline ends a record, so bytes outside visible ASCII are written
// as % and two hex digits, and so is % itself: "cam 1%" becomes "cam%201%25".
std::string escape_key(const std::string& key) {
    std::string out;
    // Unsigned, so that a byte such as 0xE9 prints as E9 and not as a sign-extended int.
    for (const unsigned char c : key) {
        if (c > 0x20 && c < 0x7f && c != '%') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Reverses escape_key(). Answers false for a cut or malformed escape and for an empty key; after a
// bad escape *key holds the part decoded so far.
bool unescape_key(const std::string& text, std::string* key) {
    key->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *key += text[i];
            continue;
        }
        // Both digits must be present: in "ab%2" the % is at index 2, and 2 + 2 reaches the length
        // 4, so the text is refused.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return false;
        }
        *key += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
    }
    return !key->empty();
}

bool sane_time(int64_t ms) {
    return ms >= 0 && ms <= kMaxJournalTimeMs;
}

// The number of fields after the type and key, by type; -1 for an unknown type.
int fields_of(char type) {
    // parse_line() indexes its values by these counts, so they must agree with its switch and with
    // the one in journal_line().
    switch (type) {
        case 'B':
        case 'S':
            return 5;
        case 'A':
        case 'P':
        case 'R':
            return 2;
        case 'F':
            return 1;
        default:
            return -1;
    }
}

// Pads with zeros to eight lowercase digits, so 0x1a2b gives "00001a2b"; parse_line() compares
// this text, not the number.
std::string checksum_text(std::string_view body) {
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08" PRIx32, crc32_of(body));
    return crc;
}

// One line of the second version, without its newline.
bool parse_line(const std::string& line, journal_record* r) {
    // The checksum follows the last blank and covers what comes before that blank. It is checked
    // first, so fields are parsed only from a body that matches it.
    const size_t last_blank = line.rfind(' ');
    if (last_blank == std::string::npos ||
        line.compare(last_blank + 1, std::string::npos,
                     checksum_text(std::string_view(line).substr(0, last_blank))) != 0) {
        return false;
    }
    std::istringstream fields(line.substr(0, last_blank));
    std::string type, key, extra;
    if (!(fields >> type >> key) || type.size() != 1 || fields_of(type[0]) < 0 ||
        !unescape_key(key, &r->device_key)) {
        return false;
    }
    r->type = type[0];
    std::vector<int64_t> values;
    std::string word;
    while (fields >> word) {
        int64_t v = 0;
        if (!parse_whole_number(word, &v)) {
            return false;
        }
        values.push_back(v);
    }
    // Must come before the switch, which reads up to values[4] without checking the length itself.
    if (static_cast<int>(values.size()) != fields_of(r->type)) {
        return false;
    }
    switch (r->type) {
        case 'B':
        case 'S':
            r->session_start = values[0];
            r->session_end = values[1];
            r->total = values[2];
            r->segment_start = values[3];
            r->segment_end = values[4];
            break;
        case 'A':
        case 'P':
            r->session_start = values[0];
            r->total = values[1];
            break;
        case 'R':
            r->segment_start = values[0];
            r->segment_end = values[1];
            break;
        case 'F':
            if (values[0] > 1) {
                return false;
            }
            r->flag = values[0] == 1;
            break;
    }
    return journal_record_sane(*r);
}

// One line of the first version: "<seq> <device key> <session start> <duration>".
bool parse_first_version_line(const std::string& line, journal_record* r) {
    std::istringstream fields(line);
    std::string seq, key, start, duration, extra;
    int64_t seq_value = 0;
    // Takes exactly four fields; a fifth word makes the line bad. There is no checksum in this
    // version, so only form and ranges are checked.
    if (!(fields >> seq >> key >> start >> duration) || (fields >> extra) ||
        !parse_whole_number(seq, &seq_value) || seq_value <= 0 ||
        !unescape_key(key, &r->device_key) || !parse_whole_number(start, &r->session_start) ||
        !parse_whole_number(duration, &r->total)) {
        return false;
    }
    // The line becomes a 'P' record with the duration as its total. Its number goes to order for
    // the sort in read_journal_records(), where equal numbers stay in file order.
    r->type = 'P';
    r->order = static_cast<uint64_t>(seq_value);
    return journal_record_sane(*r);
}

}  // namespace

bool journal_record_sane(const journal_record& r) {
    return sane_time(r.session_start) && sane_time(r.session_end) && sane_time(r.total) &&
           sane_time(r.segment_start) && sane_time(r.segment_end);
}

// The order of the values must match parse_line(). A set flag for key "cam 1" gives "F cam%201 1",
// a blank, the eight checksum digits and a newline. An unknown type gets no values, and
// parse_line() refuses its line.
std::string journal_line(const journal_record& r) {
    std::string body(1, r.type);
    body += ' ';
    body += escape_key(r.device_key);
    const auto add = [&body](int64_t v) {
        body += ' ';
        body += std::to_string(v);
    };
    switch (r.type) {
        case 'B':
        case 'S':
            add(r.session_start);
            add(r.session_end);
            add(r.total);
            add(r.segment_start);
            add(r.segment_end);
            break;
        case 'A':
        case 'P':
            add(r.session_start);
            add(r.total);
            break;
        case 'R':
            add(r.segment_start);
            add(r.segment_end);
            break;
        case 'F':
            add(r.flag ? 1 : 0);
            break;
    }
    return body + ' ' + checksum_text(body) + '\n';
}

// Walks the text line by line; the first line settles the version for all the rest. A bad line
// does not stop the reading, and good_bytes ends just past the last line accepted, so it can span
// bad lines in the middle.
journal_read read_journal_records(const std::string& text) {
    journal_read out;
    size_t at = 0;
    bool first_line = true;
    while (at < text.size()) {
        const size_t newline = text.find('\n', at);
        const bool whole = newline != std::string::npos;
        const std::string line = text.substr(at, whole ? newline - at : std::string::npos);
        const size_t next = whole ? newline + 1 : text.size();
        const bool last = next >= text.size();
        if (first_line) {
            first_line = false;
            if (line == kJournalHeader && whole) {
                out.good_bytes = next;
                at = next;
                continue;
            }
            // Without the second version's header: the first version's text, whose header
            // was optional.
            out.first_version = true;
            if (line == kJournalHeaderV1) {
                out.good_bytes = next;
                at = next;
                continue;
            }
        }
        journal_record r;
        // A second-version line needs its newline even when the checksum matches, since a record
        // appended after it would continue the same line. The first version's last line may lack
        // one.
        const bool read =
            out.first_version ? parse_first_version_line(line, &r) : whole && parse_line(line, &r);
        if (read) {
            out.records.push_back(std::move(r));
            out.good_bytes = next;
        } else if (last && !out.first_version) {
            // Reached by a failing last line with or without its newline. good_bytes stays in
            // front of it: if the line before was good and ended at byte 80 of 100, it is 80.
            out.torn_tail = true;  // a power cut in the middle of its write
        } else {
            ++out.bad_lines;
        }
        at = next;
    }
    if (out.first_version) {
        // The first version kept its reports in the order of their numbers.
        std::stable_sort(
            out.records.begin(), out.records.end(),
            [](const journal_record& a, const journal_record& b) { return a.order < b.order; });
    }
    return out;
}
