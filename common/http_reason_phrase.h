// The standard reason phrase of an HTTP status, for the status lines of the loopback servers
// the tests and the local cloud run. A pure function, safe from any thread.
#pragma once

// The phrase of status (RFC 9110), or "Status" for one not listed.
const char* http_reason_phrase(int status);
