// The credentials a device presents to an MQTT broker. Plain functions that keep no state and
// may run on any thread; they print nothing, least of all the secret key or the password.
//
// Username: "dak=<device access key>&timestamp=<Unix time in whole seconds>&version=v1", at
// most 255 characters, written without a terminating NUL.
// Password: the 20-byte HMAC-SHA1 of the username's bytes keyed with the device secret key,
// in standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding kept): always 28
// characters, written with a terminating NUL. A broker's authentication plugin checks it by
// computing the same HMAC over the username it received and comparing the base64 texts.
//
// Every output carries its capacity, so no caller can be written past: the array overloads
// check the room at compile time, the pointer forms at run time.
#pragma once

#include <cstddef>

// Room that always holds a username: 255 characters (no NUL is written).
constexpr int kMqttUsernameRoom = 256;
// The password's length and the room it needs: 28 characters and the NUL.
constexpr int kMqttPasswordLen = 28;
constexpr int kMqttPasswordRoom = kMqttPasswordLen + 1;

// Forms the username with the current time, writes its characters (no NUL) to output and its
// length to *outputLen; 0. -1 without a device access key (null or empty), for a username
// that would be longer than 255 characters (an access key above 219 characters), or when
// output cannot hold it; output and *outputLen are then left untouched.
int GetMqttUsernameSign(char* output, int outputCap, int* outputLen, const char* deviceAk);

template <size_t N>
int GetMqttUsernameSign(char (&output)[N], int* outputLen, const char* deviceAk) {
    static_assert(N >= kMqttUsernameRoom, "an MQTT username needs kMqttUsernameRoom bytes");
    return GetMqttUsernameSign(output, kMqttUsernameRoom, outputLen, deviceAk);
}

// Writes the password for usernameLen bytes of username (28 characters and a NUL) to output,
// sets *outputLen to 28; 0. -1 without a username (null or no bytes), without a device secret
// key (null or empty), when outputCap is below kMqttPasswordRoom, or when the HMAC fails;
// output and *outputLen are then left untouched.
int GetMqttPasswordSign(const char* username, int usernameLen, char* output, int outputCap,
                        int* outputLen, const char* deviceSk);

template <size_t N>
int GetMqttPasswordSign(const char* username, int usernameLen, char (&output)[N], int* outputLen,
                        const char* deviceSk) {
    static_assert(N >= kMqttPasswordRoom, "an MQTT password needs kMqttPasswordRoom bytes");
    return GetMqttPasswordSign(username, usernameLen, output, kMqttPasswordRoom, outputLen,
                               deviceSk);
}
