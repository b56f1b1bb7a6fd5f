// machine.cpp: the root directory, the driver's load and unload, and the
// connections of the two sockets.
//
// Every connection has a thread of its own, so requests on several
// connections reach the driver at once, as on NT, while each connection's
// frames are served strictly in order. The accepting thread never touches
// a connection after handing it on; the machine joins a connection's thread
// before it closes the socket, so a descriptor is never reused under a
// thread that still reads it.
#include "host/machine.h"

#include "driver/driver.h"
#include "host/status_names.h"
#include "host/wire.h"
#include "log/log_internal.h"
#include "platform/control.h"
#include "platform/io_control.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The DOS links the driver makes. The stand-in can tell whether a link
// exists but cannot list a driver's links, so the host names the ones it
// knows and looks for each of them.
const char16_t* const machine_known_links[] = {KORVEL_LINK_NAME};

// The stand-in's stack drops a malformed packet without the hook and
// answers it as any other drop; the same test here tells the two apart.
bool machine_packet_malformed(const uint8_t* bytes, size_t length)
{
    size_t header = length >= 1 ? static_cast<size_t>(bytes[0] & 0x0F) * 4 : 0;
    size_t total = length >= 4 ? (static_cast<size_t>(bytes[2]) << 8) | bytes[3] : 0;
    return length < 20 || (bytes[0] >> 4) != 4 || header < 20 || header > length ||
           total < header;
}

}  // namespace

struct MachineConnection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> finished{false};
};

struct MachineListener {
    int fd = -1;
    std::string path;
};

struct Machine {
    std::string root;
    int root_fd = -1;  // open for its lock, which marks the root as taken
    bool sockets = false;
    uint32_t own_uid = 0;
    PDRIVER_OBJECT driver = nullptr;
    size_t pool_baseline = 0;
    unsigned thread_baseline = 0;
    MachineListener ipstack;
    std::map<std::u16string, MachineListener> devices;  // by link name

    std::mutex lock;  // guards connections and stopping
    std::list<std::unique_ptr<MachineConnection>> connections;
    bool stopping = false;
};

namespace {

std::string machine_errno_text(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

bool machine_fail(HostError* error, int status, std::string message)
{
    error->exit_status = status;
    error->message = std::move(message);
    return false;
}

// --- The root ---------------------------------------------------------------

bool machine_make_directory(const std::string& path, mode_t mode, HostError* error)
{
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return machine_fail(error, 1, machine_errno_text("cannot create " + path, errno));
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return machine_fail(error, 1, path + " is not a directory");
    return true;
}

bool machine_take_root(Machine* m, HostError* error)
{
    const std::string& root = m->root;
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return machine_fail(error, 2, machine_errno_text("cannot use " + root, errno));
        if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
            return machine_fail(error, 2, machine_errno_text("cannot create " + root, errno));
        // The umask may have taken owner bits too; the mode is exactly 0700.
        if (::chmod(root.c_str(), 0700) != 0 || ::stat(root.c_str(), &st) != 0)
            return machine_fail(error, 2, machine_errno_text("cannot use " + root, errno));
    }
    if (!S_ISDIR(st.st_mode))
        return machine_fail(error, 2, root + " is not a directory");
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return machine_fail(error, 2,
                            root + " can be reached by other users (mode " + mode +
                                "); use a directory of mode 0700");
    }
    m->root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m->root_fd < 0)
        return machine_fail(error, 2, machine_errno_text("cannot open " + root, errno));
    if (::flock(m->root_fd, LOCK_EX | LOCK_NB) != 0)
        return machine_fail(error, 1, root + " is in use by another korvel host");

    std::string system_root = root + "/SystemRoot";
    if (!machine_make_directory(system_root, 0755, error) ||
        !machine_make_directory(system_root + "/security", 0755, error) ||
        !machine_make_directory(system_root + "/security/logs", 0755, error))
        return false;
    platform::set_system_root(system_root);
    return true;
}

// --- Sockets ----------------------------------------------------------------

bool machine_socket_address(const std::string& path, sockaddr_un* address)
{
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path)
        return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Binds under a temporary name and renames the socket into place once it
// listens, so that the file appears only when a connect can succeed.
bool machine_listen(const std::string& directory, const std::string& name, MachineListener* out,
                    HostError* error)
{
    std::string path = directory + "/" + name;
    std::string temporary = directory + "/." + name + "~";
    sockaddr_un address;
    sockaddr_un final_address;
    if (!machine_socket_address(temporary, &address) ||
        !machine_socket_address(path, &final_address))
        return machine_fail(error, 2,
                            "socket path too long: " + path + " (at most " +
                                std::to_string(sizeof address.sun_path - 3) +
                                " bytes); use a shorter root");
    ::unlink(temporary.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return machine_fail(error, 1, machine_errno_text("cannot create a socket", errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(temporary.c_str(), 0600) != 0 || ::listen(fd, 64) != 0 ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return machine_fail(error, 1, machine_errno_text("cannot offer " + path, saved));
    }
    out->fd = fd;
    out->path = path;
    return true;
}

void machine_close_listener(MachineListener* listener, bool remove_file)
{
    if (listener->fd >= 0)
        ::close(listener->fd);
    listener->fd = -1;
    if (remove_file && !listener->path.empty())
        ::unlink(listener->path.c_str());
    if (remove_file)
        listener->path.clear();
}

// The file name of a link's socket: the link's last component, which must
// make a plain file name.
bool machine_link_file_name(const std::u16string& link, std::string* name)
{
    size_t slash = link.rfind(u'\\');
    std::u16string component = slash == std::u16string::npos ? link : link.substr(slash + 1);
    name->clear();
    for (char16_t c : component) {
        if (c <= 0x20 || c >= 0x7F || c == u'/')
            return false;
        name->push_back(static_cast<char>(c));
    }
    return !name->empty() && *name != "." && *name != "..";
}

// Gives every link of the driver its socket and takes the socket of every
// link that is gone. False, with error, for a link that could get none.
bool machine_sync_links(Machine* m, HostError* error)
{
    if (!m->sockets)
        return true;
    std::string directory = m->root + "/dosdevices";
    bool all = true;
    for (const char16_t* known : machine_known_links) {
        std::u16string link = known;
        bool exists = m->driver != nullptr && platform::io_link_exists(link);
        auto it = m->devices.find(link);
        if (exists && it == m->devices.end()) {
            std::string name;
            MachineListener listener;
            if (!machine_link_file_name(link, &name)) {
                all = machine_fail(error, 1, "no socket for a link without a plain file name");
                continue;
            }
            if (!machine_listen(directory, name, &listener, error)) {
                all = false;
                continue;
            }
            m->devices[link] = listener;
        } else if (!exists && it != m->devices.end()) {
            machine_close_listener(&it->second, true);
            m->devices.erase(it);
        }
    }
    return all;
}

// Socket files that a host which died left behind; the root's lock says
// that none of them is served.
void machine_clear_stale_sockets(const std::string& directory)
{
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr)
        return;
    while (dirent* entry = ::readdir(dir)) {
        std::string path = directory + "/" + entry->d_name;
        struct stat st{};
        if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            ::unlink(path.c_str());
    }
    ::closedir(dir);
}

bool machine_offer_sockets(Machine* m, HostError* error)
{
    std::string dosdevices = m->root + "/dosdevices";
    if (!machine_make_directory(dosdevices, 0700, error))
        return false;
    if (::chmod(dosdevices.c_str(), 0700) != 0)
        return machine_fail(error, 1, machine_errno_text("cannot use " + dosdevices, errno));
    machine_clear_stale_sockets(dosdevices);
    ::unlink((m->root + "/ipstack").c_str());
    m->sockets = true;
    return machine_sync_links(m, error) && machine_listen(m->root, "ipstack", &m->ipstack, error);
}

// --- Connections ------------------------------------------------------------

ACCESS_MASK machine_desired_access(uint32_t wire)
{
    const uint32_t reads = WIRE_ACCESS_READ | static_cast<uint32_t>(GENERIC_READ) |
                           static_cast<uint32_t>(GENERIC_ALL) |
                           static_cast<uint32_t>(MAXIMUM_ALLOWED);
    const uint32_t writes = WIRE_ACCESS_WRITE | static_cast<uint32_t>(GENERIC_WRITE) |
                            static_cast<uint32_t>(GENERIC_ALL) |
                            static_cast<uint32_t>(MAXIMUM_ALLOWED);
    ACCESS_MASK desired = 0;
    if ((wire & reads) != 0)
        desired |= FILE_READ_DATA;
    if ((wire & writes) != 0)
        desired |= FILE_WRITE_DATA;
    return desired;
}

// One request after another on an open handle, until the stream ends, a
// frame asks for too much, or a reply cannot be sent.
void machine_serve_requests(int fd, HANDLE handle)
{
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    for (;;) {
        uint8_t header[WIRE_REQUEST_HEADER];
        if (wire_read(fd, header, sizeof header) != WireRead::complete)
            return;
        uint32_t code = wire_get_u32(header);
        uint32_t in_length = wire_get_u32(header + 4);
        uint32_t out_length = wire_get_u32(header + 8);
        if (in_length > WIRE_MAX_BUFFER || out_length > WIRE_MAX_BUFFER)
            return;
        in.resize(in_length);
        if (wire_read(fd, in.data(), in_length) != WireRead::complete)
            return;
        out.assign(out_length, 0);
        platform::IoResult result =
            platform::io_device_control(handle, code, in_length != 0 ? in.data() : nullptr,
                                        in_length, out_length != 0 ? out.data() : nullptr,
                                        out_length);
        uint32_t information = static_cast<uint32_t>(result.information);
        uint32_t n = NT_ERROR(result.status) ? 0 : std::min(information, out_length);
        uint8_t reply[WIRE_REPLY_HEADER];
        wire_put_u32(reply, static_cast<uint32_t>(result.status));
        wire_put_u32(reply + 4, information);
        wire_put_u32(reply + 8, n);
        if (!wire_write(fd, reply, sizeof reply) || !wire_write(fd, out.data(), n))
            return;
    }
}

void machine_device_connection(int fd, const std::u16string& link, uint32_t uid)
{
    uint8_t frame[WIRE_OPEN_SIZE];
    if (wire_read(fd, frame, sizeof frame) != WireRead::complete)
        return;
    HANDLE handle = nullptr;
    NTSTATUS status = platform::io_open(link, platform::identity_admin(uid),
                                        machine_desired_access(wire_get_u32(frame)), &handle);
    uint8_t reply[4];
    wire_put_u32(reply, static_cast<uint32_t>(status));
    bool sent = wire_write(fd, reply, sizeof reply);
    if (!NT_SUCCESS(status))
        return;
    if (sent)
        machine_serve_requests(fd, handle);
    ZwClose(handle);
}

uint8_t machine_judge(const uint8_t* bytes, size_t length, ULONG recv_if, ULONG send_if)
{
    bool malformed = machine_packet_malformed(bytes, length);
    PF_FORWARD_ACTION action = platform::ip_stack_packet(bytes, length, recv_if, send_if);
    if (malformed)
        return WIRE_VERDICT_MALFORMED;
    return action == PF_DROP || action == PF_ICMP_ON_DROP ? WIRE_VERDICT_DROP
                                                          : WIRE_VERDICT_FORWARD;
}

void machine_ipstack_connection(int fd)
{
    std::vector<uint8_t> packet(WIRE_MAX_PACKET);
    for (;;) {
        uint8_t header[WIRE_PACKET_HEADER];
        if (wire_read(fd, header, sizeof header) != WireRead::complete)
            return;
        uint32_t recv_if = wire_get_u32(header);
        uint32_t send_if = wire_get_u32(header + 4);
        uint32_t length = wire_get_u32(header + 8);
        uint64_t time = wire_get_u64(header + 12);
        if (length > WIRE_MAX_PACKET || time > WIRE_MAX_TIME)
            return;
        if (wire_read(fd, packet.data(), length) != WireRead::complete)
            return;
        if (time != 0)
            platform::clock_set(static_cast<int64_t>(time));
        uint8_t verdict = machine_judge(packet.data(), length, recv_if, send_if);
        if (!wire_write(fd, &verdict, 1))
            return;
    }
}

void machine_attach(Machine* m, int fd, std::function<void(int)> body)
{
    auto connection = std::make_unique<MachineConnection>();
    MachineConnection* c = connection.get();
    c->fd = fd;
    std::lock_guard<std::mutex> held(m->lock);
    if (m->stopping) {
        ::close(fd);
        return;
    }
    try {
        c->thread = std::thread([c, body = std::move(body)] {
            body(c->fd);
            c->finished.store(true);
        });
    } catch (const std::system_error&) {
        ::close(fd);
        return;
    }
    m->connections.push_back(std::move(connection));
}

void machine_reap(Machine* m)
{
    std::list<std::unique_ptr<MachineConnection>> done;
    {
        std::lock_guard<std::mutex> held(m->lock);
        for (auto it = m->connections.begin(); it != m->connections.end();) {
            auto next = std::next(it);
            if ((*it)->finished.load())
                done.splice(done.end(), m->connections, it);
            it = next;
        }
    }
    for (auto& c : done) {
        c->thread.join();
        ::close(c->fd);
    }
}

void machine_accept(Machine* m, int listen_fd, const std::u16string* link)
{
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != 0 && peer.uid != m->own_uid)) {
        ::close(fd);
        return;
    }
    if (link != nullptr)
        machine_attach_device(m, fd, *link, peer.uid);
    else
        machine_attach_ipstack(m, fd);
}

// --- Unload and the check ---------------------------------------------------

// The stand-in's unload stops the process on anything the driver left
// behind, with a line that names it. A host reports that as its exit
// status 1 rather than as a crash.
void machine_abort_at_unload(int)
{
    static const char line[] = "korvel: the driver left something behind at unload\n";
    ssize_t ignored = ::write(STDERR_FILENO, line, sizeof line - 1);
    (void)ignored;
    ::_exit(1);
}

std::string machine_leftovers(Machine* m)
{
    std::vector<std::string> left;
    size_t blocks = platform::pool_outstanding().size();
    if (blocks > m->pool_baseline)
        left.push_back(std::to_string(blocks - m->pool_baseline) + " pool block(s)");
    unsigned threads = platform::system_threads_running();
    if (threads > m->thread_baseline)
        left.push_back(std::to_string(threads - m->thread_baseline) + " system thread(s)");
    for (const char16_t* known : machine_known_links)
        if (platform::io_link_exists(known))
            left.push_back("a symbolic link");
    size_t own_devices = platform::io_device_exists(DD_IPFLTRDRVR_DEVICE_NAME) ? 1 : 0;
    if (platform::io_device_count() > own_devices)
        left.push_back("a device");
    if (platform::ipfilter_hook() != nullptr)
        left.push_back("the filter hook");
    if (size_t requests = platform::io_requests_outstanding(); requests != 0)
        left.push_back(std::to_string(requests) + " request(s)");
    std::string text;
    for (const std::string& item : left)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

}  // namespace

void machine_block_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Machine* machine_boot(const MachineOptions& options, HostError* error)
{
    auto m = std::make_unique<Machine>();
    m->root = options.root;
    m->own_uid = ::geteuid();
    if (!machine_take_root(m.get(), error)) {
        if (m->root_fd >= 0)
            ::close(m->root_fd);
        return nullptr;
    }
    if (options.cpus != 0)
        platform::set_processor_count(options.cpus);
    if (options.clock_start)
        platform::clock_set(options.clock_start_ticks);

    // The IP Filter Driver boots with the namespace; what it holds is not
    // the driver's.
    platform::io_device_count();
    m->pool_baseline = platform::pool_outstanding().size();
    m->thread_baseline = platform::system_threads_running();
    NTSTATUS status = platform::io_load_driver(DriverEntry, u"korvel", &m->driver);
    if (!NT_SUCCESS(status)) {
        machine_fail(error, 1,
                     "the driver did not load: " + status_text(static_cast<uint32_t>(status)));
        ::close(m->root_fd);
        return nullptr;
    }
    if (options.sockets && !machine_offer_sockets(m.get(), error)) {
        std::string unused;
        machine_shutdown(m.release(), &unused);
        return nullptr;
    }
    return m.release();
}

void machine_attach_device(Machine* machine, int fd, const std::u16string& link, uint32_t uid)
{
    machine_attach(machine, fd,
                   [link, uid](int connection) { machine_device_connection(connection, link, uid); });
}

void machine_attach_ipstack(Machine* machine, int fd)
{
    machine_attach(machine, fd, [](int connection) { machine_ipstack_connection(connection); });
}

void machine_serve_until_signal(Machine* m)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int signals = ::signalfd(-1, &set, SFD_CLOEXEC);
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<const std::u16string*> links;
        fds.push_back(pollfd{signals, POLLIN, 0});
        links.push_back(nullptr);
        fds.push_back(pollfd{m->ipstack.fd, POLLIN, 0});
        links.push_back(nullptr);
        for (const auto& [link, listener] : m->devices) {
            fds.push_back(pollfd{listener.fd, POLLIN, 0});
            links.push_back(&link);
        }
        int ready = ::poll(fds.data(), fds.size(), 100);
        if (ready < 0 && errno != EINTR)
            break;
        if (fds[0].revents != 0)
            break;
        for (size_t i = 1; ready > 0 && i < fds.size(); ++i)
            if ((fds[i].revents & POLLIN) != 0)
                machine_accept(m, fds[i].fd, links[i]);
        machine_reap(m);
        // A request may have made or deleted a link.
        HostError error;
        if (!machine_sync_links(m, &error))
            std::fprintf(stderr, "korvel serve: %s\n", error.message.c_str());
    }
    if (signals >= 0)
        ::close(signals);
}

bool machine_shutdown(Machine* m, std::string* leftover)
{
    machine_close_listener(&m->ipstack, true);
    for (auto& [link, listener] : m->devices)
        machine_close_listener(&listener, false);

    std::list<std::unique_ptr<MachineConnection>> connections;
    {
        std::lock_guard<std::mutex> held(m->lock);
        m->stopping = true;
        // A thread inside a request finishes it; its reply then fails, and
        // the thread closes its handle on the way out.
        for (auto& c : m->connections)
            ::shutdown(c->fd, SHUT_RDWR);
        connections.swap(m->connections);
    }
    for (auto& c : connections) {
        c->thread.join();
        ::close(c->fd);
    }
    // No packet arrives any more; the lines the last ones queued go into the
    // file before the unload stops the log, which would discard them.
    machine_wait_log_queue_empty();

    struct sigaction guard{};
    struct sigaction saved{};
    guard.sa_handler = machine_abort_at_unload;
    sigemptyset(&guard.sa_mask);
    sigaction(SIGABRT, &guard, &saved);
    platform::io_unload_driver(m->driver);
    sigaction(SIGABRT, &saved, nullptr);
    m->driver = nullptr;

    HostError ignored;
    machine_sync_links(m, &ignored);
    for (auto& [link, listener] : m->devices)
        machine_close_listener(&listener, true);
    m->devices.clear();

    *leftover = machine_leftovers(m);
    ::close(m->root_fd);
    delete m;
    return leftover->empty();
}

void machine_wait_log_queue_empty()
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        KIRQL old_irql = KfAcquireSpinLock(&queue_lock);
        bool empty = log_queue == NULL || queue_read == queue_write;
        KfReleaseSpinLock(&queue_lock, old_irql);
        if (empty || std::chrono::steady_clock::now() > deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string machine_log_directory(const std::string& root)
{
    return root + "/SystemRoot/security/logs";
}

bool machine_parse_local_time(const std::string& text, int64_t* ticks, std::string* error)
{
    auto expected = [&](const std::string& why) {
        *error = "\"" + text + "\": " + why;
        return false;
    };
    // Positions of the digits in YYYY-MM-DDTHH:MM:SS and .mmm.
    static const char pattern[] = "dddd-dd-ddTdd:dd:dd";
    size_t base = sizeof pattern - 1;
    if (text.size() != base && text.size() != base + 4)
        return expected("expected a local time YYYY-MM-DDTHH:MM:SS[.mmm]");
    for (size_t i = 0; i < text.size(); ++i) {
        char want = i < base ? pattern[i] : (i == base ? '.' : 'd');
        bool ok = want == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == want;
        if (!ok)
            return expected("expected a local time YYYY-MM-DDTHH:MM:SS[.mmm]");
    }
    auto number = [&](size_t at, size_t digits) { return std::stoi(text.substr(at, digits)); };
    int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    int millisecond = text.size() > base ? number(base + 1, 3) : 0;
    static const int days_in_month[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (year < 1601 || month < 1 || month > 12 || day < 1 || day > days_in_month[month - 1] ||
        (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
        return expected("no such date or time");

    // mktime moves a time that the zone skips (a change to summer time);
    // such a time does not exist here.
    tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    tzset();
    time_t seconds = mktime(&local);
    tm back{};
    if (localtime_r(&seconds, &back) == nullptr || back.tm_year != year - 1900 ||
        back.tm_mon != month - 1 || back.tm_mday != day || back.tm_hour != hour ||
        back.tm_min != minute || back.tm_sec != second)
        return expected("this local time does not exist in the time zone");
    *ticks = platform::ticks_from_local(year, month, day, hour, minute, second, millisecond);
    if (*ticks <= 0)
        return expected("before the system clock's first day, 1601-01-01 UTC");
    return true;
}
