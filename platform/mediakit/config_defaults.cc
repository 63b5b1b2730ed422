// The media kit's built-in configuration: nine sections entered one after the other. Called
// once for the process-wide store when it is first used (at process load, see config.cc).
#include "platform/mediakit/config_store.h"

namespace mediakit {

// Each store.set() call locks the store separately, so a thread reading midway would see only part
// of the defaults. Every key is set once and the store sorts by key, so the order of the calls
// does not matter.
void loadConfigDefaults(ConfigStore& store, const std::string& exe_dir) {
    // exe_dir must bring its own trailing slash: "/opt/kit/" gives "/opt/kit/httpRoot". An empty
    // exe_dir leaves the relative path "httpRoot".
    const std::string root = exe_dir + "httpRoot";

    // general
    store.set("general.enableVhost", "1");
    store.set("general.flowThreshold", "1024");
    store.set("general.maxStreamWaitMS", "5000");
    store.set("general.streamNoneReaderDelayMS", "5000");

    // http
    store.set("http.sendBufSize", "65536");
    store.set("http.maxReqSize", "131072");
    store.set("http.keepAliveSecond", "10");
    store.set("http.maxReqCount", "100");
    store.set("http.charSet", "utf-8");
    store.set("http.rootPath", root);
    // The adjacent literals join into one value without a line break. A \x escape takes in every
    // hex digit after it, so text starting with 0-9, a-f or A-F must begin a new literal there.
    store.set("http.notFound",
              "<html><head><title>404 Not Found</title></head><body bgcolor=\"white\">"
              "<center><h1>\xE6\x82\xA8\xE8\xAE\xBF\xE9\x97\xAE\xE7\x9A\x84\xE8\xB5\x84"
              "\xE6\xBA\x90\xE4\xB8\x8D\xE5\xAD\x98\xE5\x9C\xA8\xEF\xBC\x81</h1></center>"
              "<hr><center>ZLMediaKit-4.0</center></body></html>");

    // shell
    store.set("shell.maxReqSize", "1024");

    // rtsp
    store.set("rtsp.authBasic", "0");
    store.set("rtsp.handshakeSecond", "15");
    store.set("rtsp.keepAliveSecond", "15");

    // rtmp
    store.set("rtmp.handshakeSecond", "15");
    store.set("rtmp.keepAliveSecond", "15");
    store.set("rtmp.modifyStamp", "1");

    // rtp
    store.set("rtp.videoMtuSize", "1400");
    store.set("rtp.audioMtuSize", "600");
    store.set("rtp.maxRtpCount", "50");
    store.set("rtp.clearCount", "10");
    store.set("rtp.cycleMS", "46800000");  // 13 hours

    // multicast
    store.set("multicast.addrMin", "239.0.0.0");
    store.set("multicast.addrMax", "239.255.255.255");
    store.set("multicast.udpTTL", "64");

    // record
    store.set("record.appName", "record");
    store.set("record.sampleMS", "100");
    store.set("record.fileSecond", "3600");
    // Holds the same text as http.rootPath and hls.filePath, but as a separate entry: changing one
    // key later leaves the other two alone.
    store.set("record.filePath", root);

    // hls
    store.set("hls.fileBufSize", "65536");
    store.set("hls.filePath", root);
    store.set("hls.segDur", "4");
    store.set("hls.segNum", "3");
}

}  // namespace mediakit
