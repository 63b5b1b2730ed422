// The account key pair of the storage SDK and the HMAC-SHA1 signatures made with it. Called
// while a token is made; safe from any thread.
#pragma once

// Points at the caller's texts and owns neither. The access key travels in clear as the token's
// first component; the secret key is only ever the HMAC key.
struct Vorla_Mac {
    const char* accessKey;
    const char* secretKey;
};

// "<accessKey>:<signature>" where the signature is the URL-safe base64 of the HMAC-SHA1 of the
// bytes of `data`, keyed with the secret key's bytes: always 28 characters ending in "=".
// A new heap text released with Vorla_Free; null when memory is short or `self` or `data` is
// null. A null key text counts as empty.
char* Vorla_Mac_Sign(const Vorla_Mac* self, const char* data);

// "<accessKey>:<signature>:<encoded policy>": encodes `policy_str` in URL-safe base64 and signs
// that encoded text. A new heap text released with Vorla_Free; null when memory is short or an
// argument is null.
char* Vorla_Mac_SignToken(const Vorla_Mac* self, const char* policy_str);
