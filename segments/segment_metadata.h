// The four metadata pairs sent with every segment upload ("o", "d", "s", "c"), as the name,
// value, name, value... array the upload takes. Pure value; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

// The service's fixed identifier sent as "o": 20 upper-case letters.
extern const char kUploaderIdentifier[];

class segment_metadata {
  public:
    static constexpr int kCount = 8;  // array length: four names and four values

    explicit segment_metadata(int64_t segment_duration_ms);
    // params() points into this object, so it stays where it was made.
    segment_metadata(const segment_metadata&) = delete;
    segment_metadata& operator=(const segment_metadata&) = delete;

    // Valid while this object lives.
    const char** params() { return params_; }

  private:
    std::string duration_;
    const char* params_[kCount];
};
