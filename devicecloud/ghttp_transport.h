// Process-wide transport settings of the ghttp client: which CAs an https peer's certificate
// must chain to (the uploads' shared send cap is upload_rate_limit.h's). The daemon sets it
// once at start-up from its CLOUD settings, before any request exists; requests read it when
// they are prepared.
#pragma once

#include <string>

// A PEM file of trusted CAs for https; empty (the default) trusts the system's CA store.
// Certificates are always verified and the host name always checked.
void ghttp_set_ca_file(const std::string& path);
std::string ghttp_ca_file();
