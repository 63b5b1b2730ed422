// deviceinfo: what the upload pipeline knows of one camera channel, as read from the gateway
// database. A plain value record; copies cross every boundary.
#pragma once

#include <string>

struct deviceinfo {
    std::string access_key;     // device access key: first half of the report token
    std::string secret_key;     // device secret key: signs the segment report
    std::string device_key;     // DEVICE_INDEX_CODE immediately followed by NUMBER
    std::string channel_index;  // names the object-key folder
    std::string sub_rtsp;       // sub-stream URL; the channel's files are uploaded only when set
};
