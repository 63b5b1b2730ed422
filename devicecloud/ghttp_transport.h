// Process-wide transport settings of the ghttp client: which CAs an https peer's certificate
// must chain to, and the send-rate cap of uploads. The daemon sets them once at start-up from
// its CLOUD settings, before any request exists; requests read them when they are prepared.
#pragma once

#include <cstdint>
#include <string>

// A PEM file of trusted CAs for https; empty (the default) trusts the system's CA store.
// Certificates are always verified and the host name always checked.
void ghttp_set_ca_file(const std::string& path);
std::string ghttp_ca_file();

// Caps the sending rate of requests whose body comes from a file (uploads), in KiB per second;
// 0 (the default) sends as fast as the link allows.
void ghttp_set_max_upload_kbps(int64_t kib_per_second);
int64_t ghttp_max_upload_kbps();
