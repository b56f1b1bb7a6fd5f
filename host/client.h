// client.h: the client's side of the host's sockets.
#pragma once

#include "host/wire.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// DIR/dosdevices/NAME serves the DOS device \\.\NAME; DIR/ipstack the
// stack; DIR/status the host's status.
std::string client_device_path(const std::string& root, const std::string& dos_name);
std::string client_ipstack_path(const std::string& root);
std::string client_status_path(const std::string& root);

// A connected socket, or -1 with error saying why the host can't be reached.
int client_connect(const std::string& path, std::string* error);
// The same, retried for up to wait_seconds while the socket file is missing
// or refuses connections (a host still starting); 0 tries once. A give_up
// that returns true ends the wait early, with errno EINTR.
int client_connect_waiting(const std::string& path, double wait_seconds, std::string* error,
                           const std::function<bool()>& give_up = {});
// Seconds as a user wrote them: 5, 0.5.
std::string client_seconds_text(double seconds);

struct DeviceReply {
    uint32_t status = 0;
    uint32_t information = 0;
    std::vector<uint8_t> output;  // n bytes
};

// The open frame and its status. False, with error, when the connection
// failed before a status came back (a refused peer gets nothing at all).
bool client_open(int fd, uint32_t desired_access, uint32_t* status, std::string* error);
// One request and its reply.
bool client_request(int fd, uint32_t code, const void* in, uint32_t in_length, uint32_t out_length,
                    DeviceReply* reply, std::string* error);

// One status request on a connected status socket, and its document read
// whole. False, with error, when the host closed, refused the request, or
// sent a document that cannot be read.
bool client_status(int fd, std::vector<WireStatusSection>* sections, std::string* error);
