// journal_records: the report journal's text form. A journal file is a header line and then
// one record per line, each sealed with the CRC-32 of its text, so that a record torn by a
// power cut, or damaged later, is told from a whole one:
//
//   segment-uploader report journal 2
//   B <device key> <session start> <session end> <total> <segment start> <segment end> <crc>
//   A <device key> <session start> <total> <crc>
//   F <device key> <0|1> <crc>
//   S <device key> <session start> <session end> <total> <segment start> <segment end> <crc>
//   P <device key> <session start> <total> <crc>
//   R <device key> <segment start> <segment end> <crc>
//
// B: a stored segment booked into its channel's session (the channel's session after it, whose
// report with that total is due); A: the device API accepted the session's report with that
// total; F: the report flag a rotation decision of the channel read; S, R and P: what a
// compaction writes, a channel's session, the segments it booked last and a report that is due.
// Times are milliseconds; the device key is written with %XX for every byte outside printable,
// blank-free ASCII (and "%"). No secret is ever part of a record. The first version (header
// "segment-uploader report journal 1", then "<seq> <device key> <session start> <duration>" lines
// of due reports) is still read. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr char kJournalHeader[] = "segment-uploader report journal 2";
constexpr char kJournalHeaderV1[] = "segment-uploader report journal 1";

// The largest session start or duration a record may carry (the last millisecond of the year
// 9999); larger ones, like negative ones, are not a record this daemon wrote.
constexpr int64_t kMaxJournalTimeMs = 253402300799999;

// One record, decoded.
struct journal_record {
    char type = 0;  // 'B', 'A', 'F', 'S', 'R' or 'P'
    std::string device_key;
    int64_t session_start = 0;
    int64_t session_end = 0;    // B, S
    int64_t total = 0;          // B, A, S, P
    int64_t segment_start = 0;  // B, S, R
    int64_t segment_end = 0;    // B, S, R
    bool flag = false;          // F
    uint64_t order = 0;         // first version: the line's sequence number
};

// The record's line, newline included.
std::string journal_line(const journal_record& record);

// Whether every time the record carries is one this daemon writes (0 ... kMaxJournalTimeMs).
bool journal_record_sane(const journal_record& record);

// What reading a journal's text found.
struct journal_read {
    std::vector<journal_record> records;  // in file order
    size_t bad_lines = 0;                 // lines that could not be read (checksum, fields, values)
    bool torn_tail = false;      // the last line was cut short or fails its checksum: dropped
    bool first_version = false;  // written by the first version (records are P)
    uint64_t good_bytes = 0;     // the length of the text up to the end of the last good line
};

// Reads a journal's text, of either version.
journal_read read_journal_records(const std::string& text);
