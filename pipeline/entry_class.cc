// Texts and metrics labels of the entry classes. Pure; any thread.
#include "pipeline/entry_class.h"

#include "segments/segment_skip.h"

namespace {

// The words of a passed-over file's line and its metrics label, one row per kind that is
// passed over; the file-safety kinds take theirs from the skip check.
struct kind_words {
    const char* text;
    const char* metric;
};

kind_words words_of(entry_kind kind) {
    switch (kind) {
        case entry_kind::bad_name:
            return {"name does not parse", "bad_name"};
        case entry_kind::unknown_channel:
            return {"channel unknown", "unknown_channel"};
        case entry_kind::no_substream:
            return {"no sub-stream URL", "no_substream"};
        case entry_kind::not_regular_file:
            return {segment_skip_text(segment_skip::not_regular_file),
                    segment_skip_metric(segment_skip::not_regular_file)};
        case entry_kind::still_being_written:
            return {segment_skip_text(segment_skip::still_being_written),
                    segment_skip_metric(segment_skip::still_being_written)};
        case entry_kind::object_key_too_long:
            return {"object key too long", "object_key_too_long"};
        case entry_kind::not_candidate:
        case entry_kind::ready:
            break;
    }
    return {"", ""};
}

}  // namespace

const char* entry_kind_text(entry_kind kind) {
    return words_of(kind).text;
}

const char* entry_kind_metric(entry_kind kind) {
    return words_of(kind).metric;
}
