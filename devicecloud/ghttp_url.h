// Checks that a URL is one the ghttp client will send to: plain "http://", a host, an
// optional port from 1 to 65535, then path and query. Pure function, safe from any thread.
#pragma once

// True when uri may be used as a request target.
bool ghttp_url_usable(const char* uri);
