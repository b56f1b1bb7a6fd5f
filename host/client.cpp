// client.cpp: connecting to a host and speaking the device socket's frames.
#include "host/client.h"

#include "host/host_error.h"
#include "host/wire.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

std::string client_device_path(const std::string& root, const std::string& dos_name)
{
    return root + "/dosdevices/" + dos_name;
}

std::string client_ipstack_path(const std::string& root)
{
    return root + "/ipstack";
}

std::string client_status_path(const std::string& root)
{
    return root + "/status";
}

int client_connect(const std::string& path, std::string* error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        *error = "socket path too long: " + path;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot create a socket: ") + host_errno_text(errno);
        return -1;
    }
    int result;
    do
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        int saved = errno;
        ::close(fd);
        *error = "cannot reach the host at " + path + ": " + host_errno_text(saved);
        errno = saved;
        return -1;
    }
    return fd;
}

int client_connect_waiting(const std::string& path, double wait_seconds, std::string* error,
                           const std::function<bool()>& give_up)
{
    // No socket file yet, or one whose host is still starting or already
    // gone: both are what a host about to appear looks like.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
    for (;;) {
        int fd = client_connect(path, error);
        if (fd >= 0 || (errno != ENOENT && errno != ECONNREFUSED))
            return fd;
        if (std::chrono::steady_clock::now() >= deadline) {
            if (wait_seconds > 0)
                *error += " (waited " + client_seconds_text(wait_seconds) + " s)";
            return -1;
        }
        if (give_up && give_up()) {
            errno = EINTR;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string client_seconds_text(double seconds)
{
    std::string text = std::to_string(seconds);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.')
        text.pop_back();
    return text;
}

namespace {

bool client_receive(int fd, void* buffer, size_t length, std::string* error)
{
    if (wire_read(fd, buffer, length) == WireRead::complete)
        return true;
    *error = "the host closed the connection";
    return false;
}

}  // namespace

bool client_open(int fd, uint32_t desired_access, uint32_t* status, std::string* error)
{
    uint8_t frame[WIRE_OPEN_SIZE];
    wire_put_u32(frame, desired_access);
    if (!wire_write(fd, frame, sizeof frame)) {
        *error = "the host closed the connection";
        return false;
    }
    uint8_t reply[4];
    if (!client_receive(fd, reply, sizeof reply, error)) {
        *error += " without an answer (is this user allowed to use it?)";
        return false;
    }
    *status = wire_get_u32(reply);
    return true;
}

bool client_request(int fd, uint32_t code, const void* in, uint32_t in_length, uint32_t out_length,
                    DeviceReply* reply, std::string* error)
{
    uint8_t header[WIRE_REQUEST_HEADER];
    wire_put_u32(header, code);
    wire_put_u32(header + 4, in_length);
    wire_put_u32(header + 8, out_length);
    if (!wire_write(fd, header, sizeof header) || !wire_write(fd, in, in_length)) {
        *error = "the host closed the connection";
        return false;
    }
    uint8_t answer[WIRE_REPLY_HEADER];
    if (!client_receive(fd, answer, sizeof answer, error))
        return false;
    reply->status = wire_get_u32(answer);
    reply->information = wire_get_u32(answer + 4);
    uint32_t n = wire_get_u32(answer + 8);
    if (n > out_length) {
        *error = "the host sent more output than was asked for";
        return false;
    }
    reply->output.resize(n);
    return client_receive(fd, reply->output.data(), n, error);
}

bool client_status(int fd, std::vector<WireStatusSection>* sections, std::string* error)
{
    uint8_t request[4];
    wire_put_u32(request, WIRE_STATUS_REQUEST);
    if (!wire_write(fd, request, sizeof request)) {
        *error = "the host closed the connection";
        return false;
    }
    uint8_t header[WIRE_STATUS_REPLY_HEADER];
    if (!client_receive(fd, header, sizeof header, error))
        return false;
    uint32_t result = wire_get_u32(header);
    uint32_t length = wire_get_u32(header + 4);
    if (result != WIRE_STATUS_OK) {
        *error = "the host refused the status request (result " + std::to_string(result) + ")";
        return false;
    }
    if (length > WIRE_MAX_STATUS) {
        *error = "the host announced a status document of " + std::to_string(length) +
                 " bytes, more than " + std::to_string(WIRE_MAX_STATUS);
        return false;
    }
    std::vector<uint8_t> document(length);
    if (!client_receive(fd, document.data(), length, error)) {
        *error += " within the status document";
        return false;
    }
    return wire_status_read(document.data(), document.size(), sections, error);
}
