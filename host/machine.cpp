// machine.cpp: the root directory, the driver's load and unload, and the
// connections of the two sockets.
//
// Every connection has a thread of its own, so requests on several
// connections reach the driver at once, as on NT, while each connection's
// frames are served strictly in order. The accepting thread never touches
// a connection after handing it on; the machine joins a connection's thread
// before it closes the socket, so a descriptor is never reused under a
// thread that still reads it.
//
// A DOS link's socket follows the link: the stand-in tells the machine of
// each link created or deleted, in the thread that did it, and the socket
// file is made or removed there and then. Only the serving loop closes a
// listening descriptor it may be polling, so a deleted link's descriptor
// waits for the loop.
#include "host/machine.h"

#include "driver/driver.h"
#include "filter/filter.h"
#include "host/clock.h"
#include "host/status_names.h"
#include "host/wire.h"
#include "log/log_internal.h"
#include "platform/harness/harness.h"
#include "platform/harness/io_harness.h"
#include "rules/rules.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

struct MachineConnection {
    int fd = -1;
    bool device = false;  // else an IP stack connection, or
    bool status = false;  // a status connection
    std::u16string link;  // a device connection's DOS link
    uint32_t uid = 0;     // and its peer's uid
    std::thread thread;
    std::atomic<bool> finished{false};
};

struct MachineListener {
    int fd = -1;
    int dir_fd = -1;   // the directory of its file, the machine's
    std::string name;  // its file's name there
    std::string path;  // the same, for people and clients
};

struct Machine {
    std::string root;
    int root_fd = -1;  // open for its lock, which marks the root as taken
    int dosdevices_fd = -1;
    int wake_fd = -1;  // an eventfd: a connection ended, or a link came or went
    bool sockets = false;
    uint32_t own_uid = 0;
    PDRIVER_OBJECT driver = nullptr;
    MachineListener ipstack;
    MachineListener status;

    // What the log wrote into its day files while this machine ran, as the
    // stand-in's file writes show it: whole numbered lines, skip lines and
    // the entries they say were lost, and numbered lines cut short.
    std::atomic<uint64_t> log_lines{0};
    std::atomic<uint64_t> log_skip_lines{0};
    std::atomic<uint64_t> log_lost{0};
    std::atomic<uint64_t> log_cut{0};

    std::mutex status_lock;  // guards status_sources
    std::vector<MachineStatusSource> status_sources;

    std::mutex links_lock;                              // guards what follows, up to the next lock
    std::map<std::u16string, MachineListener> devices;  // by link name
    std::vector<int> retired;  // listeners of deleted links, for the loop to close
    bool booted = false;       // until then a link without a socket fails the boot
    bool link_failed = false;
    HostError link_error;

    std::mutex lock;  // guards connections and stopping
    std::list<std::unique_ptr<MachineConnection>> connections;
    bool stopping = false;

    // What the requests in progress hold, over all connections, and the
    // most they may hold; request_bytes never exceeds request_memory.
    uint64_t request_memory = 0;
    std::atomic<uint64_t> request_bytes{0};
};

namespace {

std::string machine_errno_text(const std::string& what, int error)
{
    return what + ": " + host_errno_text(error);
}

bool machine_fail(HostError* error, int status, std::string message)
{
    error->exit_status = status;
    error->message = std::move(message);
    return false;
}

// --- The root ---------------------------------------------------------------
//
// Everything inside the root is reached from a descriptor of it, one
// component at a time, and no symbolic link inside it is followed: the
// root belongs to this user and no other can write in it, but the path that
// leads to it may change under the host.

// A descriptor closed when it goes out of scope.
struct MachineFd {
    int fd = -1;
    explicit MachineFd(int value = -1) : fd(value) {}
    ~MachineFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    MachineFd(const MachineFd&) = delete;
    MachineFd& operator=(const MachineFd&) = delete;
    int release() { return std::exchange(fd, -1); }
};

const char* machine_kind(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFLNK: return "a symbolic link";
    case S_IFDIR: return "a directory";
    case S_IFREG: return "a regular file";
    case S_IFSOCK: return "a socket";
    }
    return "a special file";
}

std::string machine_not_followed(const std::string& path)
{
    return path + " is a symbolic link; serve follows none inside its root";
}

// Opens the directory name in parent_fd, making it when missing. A symbolic
// link or anything else there is refused, and so is a directory that
// belongs to another user. path names it in messages.
int machine_open_directory(int parent_fd, const std::string& name, const std::string& path,
                           mode_t mode, uid_t owner, HostError* error)
{
    if (::mkdirat(parent_fd, name.c_str(), mode) != 0 && errno != EEXIST) {
        machine_fail(error, 1, machine_errno_text("cannot create " + path, errno));
        return -1;
    }
    MachineFd fd(
        ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.fd < 0) {
        int saved = errno;
        if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISDIR(st.st_mode))
            machine_fail(error, 1, machine_errno_text("cannot open " + path, saved));
        else if (S_ISLNK(st.st_mode))
            machine_fail(error, 2, machine_not_followed(path));
        else
            machine_fail(error, 2, path + " is " + machine_kind(st.st_mode) + ", not a directory");
        return -1;
    }
    if (::fstat(fd.fd, &st) != 0) {
        machine_fail(error, 1, machine_errno_text("cannot use " + path, errno));
        return -1;
    }
    if (st.st_uid != owner) {
        machine_fail(error, 2,
                     path + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
                         std::to_string(owner));
        return -1;
    }
    return fd.release();
}

// Calls visit with each name in the directory, until it returns false.
// False when the directory cannot be read.
bool machine_each_name(int dir_fd, const std::function<bool(const char*)>& visit)
{
    int scan_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = scan_fd >= 0 ? ::fdopendir(scan_fd) : nullptr;
    if (dir == nullptr) {
        if (scan_fd >= 0)
            ::close(scan_fd);
        return false;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own
    while (dirent* entry = ::readdir(dir))
        if (!visit(entry->d_name))
            break;
    ::closedir(dir);
    return true;
}

// The log opens its day files without following links, so a link there
// would lose every line written to it; it is refused at start instead.
bool machine_check_logs(int logs_fd, const std::string& path, HostError* error)
{
    bool ok = true;
    auto check = [&](const char* name) {
        struct stat st {};
        if (::fstatat(logs_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            ok = machine_fail(error, 2, machine_not_followed(path + "/" + name));
        return ok;
    };
    if (!machine_each_name(logs_fd, check))
        return machine_fail(error, 1, machine_errno_text("cannot read " + path, errno));
    return ok;
}

bool machine_take_root(Machine* m, HostError* error)
{
    const std::string& root = m->root;
    // The root itself is the user's name for it, links and all.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    bool made = false;
    m->root_fd = ::open(root.c_str(), flags);
    if (m->root_fd < 0 && errno == ENOENT) {
        made = ::mkdir(root.c_str(), 0700) == 0;
        if (!made && errno != EEXIST)
            return machine_fail(error, 2, machine_errno_text("cannot create " + root, errno));
        m->root_fd = ::open(root.c_str(), flags);
    }
    if (m->root_fd < 0) {
        if (errno == ENOTDIR)
            return machine_fail(error, 2, root + " is not a directory");
        return machine_fail(error, 2, machine_errno_text("cannot use " + root, errno));
    }
    struct stat st {};
    if (::fstat(m->root_fd, &st) != 0)
        return machine_fail(error, 2, machine_errno_text("cannot use " + root, errno));
    // Its owner could replace anything in it: the sockets, \SystemRoot.
    if (st.st_uid != m->own_uid)
        return machine_fail(error, 2,
                            root + " belongs to uid " + std::to_string(st.st_uid) +
                                ", not to this user (uid " + std::to_string(m->own_uid) +
                                "); use a directory of your own");
    // The umask may have taken owner bits too; the mode is exactly 0700.
    if (made && (::fchmod(m->root_fd, 0700) != 0 || ::fstat(m->root_fd, &st) != 0))
        return machine_fail(error, 2, machine_errno_text("cannot use " + root, errno));
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return machine_fail(error, 2,
                            root + " can be reached by other users (mode " + mode +
                                "); use a directory of mode 0700");
    }
    if (::flock(m->root_fd, LOCK_EX | LOCK_NB) != 0)
        return machine_fail(error, 1, root + " is in use by another korvel host");

    std::string system_root = root + "/SystemRoot";
    MachineFd system_root_fd(
        machine_open_directory(m->root_fd, "SystemRoot", system_root, 0755, m->own_uid, error));
    if (system_root_fd.fd < 0)
        return false;
    MachineFd security(machine_open_directory(system_root_fd.fd, "security",
                                              system_root + "/security", 0755, m->own_uid, error));
    if (security.fd < 0)
        return false;
    std::string logs_path = system_root + "/security/logs";
    MachineFd logs(machine_open_directory(security.fd, "logs", logs_path, 0755, m->own_uid, error));
    if (logs.fd < 0 || !machine_check_logs(logs.fd, logs_path, error))
        return false;
    if (!platform::set_system_root_directory(system_root_fd.fd, system_root))
        return machine_fail(error, 1, machine_errno_text("cannot keep " + system_root, errno));
    return true;
}

// --- Sockets ----------------------------------------------------------------
//
// serve makes and removes sockets only under its own names: NAME, and
// .NAME~ while NAME is being bound. Whatever else is in its directories
// stays as it is.

bool machine_socket_address(const std::string& path, sockaddr_un* address)
{
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path)
        return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Removes name from dir_fd if a socket stands there, and nothing else. The
// kind of file found (its S_IFMT bits), 0 for none.
mode_t machine_remove_socket(int dir_fd, const char* name)
{
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    if (S_ISSOCK(st.st_mode))
        ::unlinkat(dir_fd, name, 0);
    return st.st_mode & S_IFMT;
}

// Clears name for a socket of serve's own. A socket there is one a host
// left behind, since the root's lock says that none serves it; anything
// else there is refused and stays.
bool machine_clear_socket(int dir_fd, const std::string& name, const std::string& path,
                          HostError* error)
{
    mode_t kind = machine_remove_socket(dir_fd, name.c_str());
    if (kind == 0 || kind == S_IFSOCK)
        return true;
    if (kind == S_IFLNK)
        return machine_fail(error, 2, machine_not_followed(path));
    return machine_fail(error, 2,
                        path + " is " + machine_kind(kind) +
                            ", not a socket; serve replaces only sockets of its own");
}

// Binds under a temporary name and renames the socket into place once it
// listens, so that the file appears only when a connect can succeed. The
// bind goes through the directory's descriptor (/proc/self/fd/N/NAME);
// clients connect by the path, which must fit an address.
bool machine_listen(int dir_fd, const std::string& directory, const std::string& name,
                    MachineListener* out, HostError* error)
{
    std::string path = directory + "/" + name;
    std::string temporary = "." + name + "~";
    sockaddr_un address;
    sockaddr_un bound;
    if (!machine_socket_address(path, &address))
        return machine_fail(error, 2,
                            "socket path too long: " + path + " (at most " +
                                std::to_string(sizeof address.sun_path - 1) +
                                " bytes); use a shorter root");
    if (!machine_socket_address("/proc/self/fd/" + std::to_string(dir_fd) + "/" + temporary,
                                &bound))
        return machine_fail(error, 1, "socket name too long: " + path);
    if (!machine_clear_socket(dir_fd, temporary, directory + "/" + temporary, error) ||
        !machine_clear_socket(dir_fd, name, path, error))
        return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return machine_fail(error, 1, machine_errno_text("cannot create a socket", errno));
    bool is_bound = ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0;
    if (!is_bound || ::fchmodat(dir_fd, temporary.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::listen(fd, 64) != 0 || ::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0) {
        int saved = errno;
        ::close(fd);
        if (is_bound)
            machine_remove_socket(dir_fd, temporary.c_str());
        return machine_fail(error, 1, machine_errno_text("cannot offer " + path, saved));
    }
    out->fd = fd;
    out->dir_fd = dir_fd;
    out->name = name;
    out->path = path;
    return true;
}

void machine_close_listener(MachineListener* listener, bool remove_file)
{
    if (listener->fd >= 0)
        ::close(listener->fd);
    listener->fd = -1;
    if (remove_file && !listener->name.empty())
        machine_remove_socket(listener->dir_fd, listener->name.c_str());
    if (remove_file)
        listener->name.clear();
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

void machine_wake(Machine* m)
{
    uint64_t one = 1;
    ssize_t ignored = ::write(m->wake_fd, &one, sizeof one);
    (void)ignored;
}

// Gives a created link its socket, or removes a deleted link's. links_lock
// held.
void machine_link_changed_locked(Machine* m, const std::u16string& link, bool created)
{
    auto it = m->devices.find(link);
    if (created && it == m->devices.end()) {
        std::string name;
        MachineListener listener;
        HostError error;
        bool named = machine_link_file_name(link, &name);
        bool taken = std::any_of(m->devices.begin(), m->devices.end(),
                                 [&name](const auto& d) { return d.second.name == name; });
        bool offered = !named ? machine_fail(&error, 1,
                                             "no socket for a link without a plain file name")
                       : taken
                           ? machine_fail(&error, 1, "no socket for a second link named " + name)
                           : machine_listen(m->dosdevices_fd, m->root + "/dosdevices", name,
                                            &listener, &error);
        if (offered) {
            m->devices[link] = listener;
        } else if (m->booted) {
            // NOLINTNEXTLINE(cert-err33-c): stderr is the serving host's only report
            std::fprintf(stderr, "korvel serve: %s\n", error.message.c_str());
        } else if (!m->link_failed) {
            m->link_failed = true;
            m->link_error = error;
        }
    } else if (!created && it != m->devices.end()) {
        machine_remove_socket(it->second.dir_fd, it->second.name.c_str());
        if (it->second.fd >= 0)
            m->retired.push_back(it->second.fd);
        m->devices.erase(it);
    }
}

// The log writes each line, marker and skip line with one write of its
// own. A numbered line starts with its ten-digit sequence number and a
// blank, and has a TAB after the 35 bytes of number and time stamp; a skip
// line is "SKIP", a TAB, and the number of entries that the queue gave up.
constexpr size_t machine_line_prefix = 35;

void machine_tally_log_write(Machine* m, const uint8_t* bytes, size_t asked, size_t written)
{
    static const char skip[] = "SKIP\t";
    constexpr size_t skip_length = sizeof skip - 1;
    if (asked > skip_length && std::memcmp(bytes, skip, skip_length) == 0) {
        uint64_t lost = 0;
        for (size_t i = skip_length; i < asked && bytes[i] >= '0' && bytes[i] <= '9'; ++i)
            lost = lost * 10 + (bytes[i] - '0');
        ++m->log_skip_lines;
        m->log_lost += lost;
        return;
    }
    if (asked <= machine_line_prefix || bytes[10] != ' ' ||
        bytes[machine_line_prefix - 1] != '\t' ||
        !std::all_of(bytes, bytes + 10, [](uint8_t c) { return c >= '0' && c <= '9'; }))
        return;
    ++(written < asked ? m->log_cut : m->log_lines);
}

void machine_observe_links(Machine* m)
{
    platform::io_set_link_observer([m](const std::u16string& link, bool created) {
        {
            std::lock_guard<std::mutex> held(m->links_lock);
            machine_link_changed_locked(m, link, created);
        }
        machine_wake(m);
    });
}

// Temporary socket files that a host which died left behind; the root's
// lock says that none of them is bound. A link's own socket file is
// replaced when the link is created.
void machine_clear_stale_temporaries(int dir_fd)
{
    machine_each_name(dir_fd, [dir_fd](const char* name) {
        size_t length = std::strlen(name);
        if (length > 2 && name[0] == '.' && name[length - 1] == '~')
            machine_remove_socket(dir_fd, name);
        return true;
    });
}

// Before the driver loads, so that the links its entry creates get their
// sockets as they are created.
bool machine_prepare_sockets(Machine* m, HostError* error)
{
    std::string dosdevices = m->root + "/dosdevices";
    m->dosdevices_fd = machine_open_directory(m->root_fd, "dosdevices", dosdevices, 0700,
                                              m->own_uid, error);
    if (m->dosdevices_fd < 0)
        return false;
    if (::fchmod(m->dosdevices_fd, 0700) != 0)
        return machine_fail(error, 1, machine_errno_text("cannot use " + dosdevices, errno));
    machine_clear_stale_temporaries(m->dosdevices_fd);
    if (!machine_clear_socket(m->root_fd, "ipstack", m->root + "/ipstack", error) ||
        !machine_clear_socket(m->root_fd, "status", m->root + "/status", error))
        return false;
    m->sockets = true;
    machine_observe_links(m);
    platform::file_set_write_observer([m](const uint8_t* bytes, size_t asked, size_t written) {
        machine_tally_log_write(m, bytes, asked, written);
    });
    return true;
}

// Once the driver is loaded: every link there is has its socket (those made
// before the observer included), then the status socket, and the IP
// stack's socket comes last, so that a machine with its IP stack socket has
// them all.
bool machine_offer_sockets(Machine* m, HostError* error)
{
    {
        std::lock_guard<std::mutex> held(m->links_lock);
        for (const std::u16string& link : platform::io_dos_links())
            machine_link_changed_locked(m, link, true);
        m->booted = true;
        if (m->link_failed) {
            *error = m->link_error;
            return false;
        }
    }
    return machine_listen(m->root_fd, m->root, "status", &m->status, error) &&
           machine_listen(m->root_fd, m->root, "ipstack", &m->ipstack, error);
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

// A connection's buffer, uninitialised, grown when a frame needs more.
struct MachineBuffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
};

// Room for n bytes; false when there is no memory for them.
bool machine_buffer_reserve(MachineBuffer* buffer, size_t n)
{
    if (n <= buffer->size)
        return true;
    buffer->bytes.reset();
    buffer->size = 0;
    buffer->bytes.reset(new (std::nothrow) uint8_t[n]);
    if (buffer->bytes == nullptr)
        return false;
    buffer->size = n;
    return true;
}

// A device connection keeps buffers of up to this size for its next
// request; a larger one is freed once its request is answered, so that an
// idle connection holds little whatever it asked for before.
constexpr size_t machine_kept_buffer = 16u << 10;

// One request's claim on the machine's request memory: its input and
// output buffers, and the I/O manager's system buffer of the larger of the
// two. Taken whole or not at all; a request that would pass the cap is
// failed at once rather than made to wait, so that no connection can hold
// up another's requests for as long as it likes.
class MachineRequestCharge {
public:
    MachineRequestCharge(Machine* m, uint32_t in_length, uint32_t out_length) : m_(m)
    {
        uint64_t bytes = uint64_t{in_length} + out_length + std::max(in_length, out_length);
        uint64_t held = m->request_bytes.load();
        do {
            if (bytes > m->request_memory - held)
                return;
        } while (!m->request_bytes.compare_exchange_weak(held, held + bytes));
        bytes_ = bytes;
        granted_ = true;
    }
    ~MachineRequestCharge()
    {
        if (granted_)
            m_->request_bytes.fetch_sub(bytes_);
    }
    MachineRequestCharge(const MachineRequestCharge&) = delete;
    MachineRequestCharge& operator=(const MachineRequestCharge&) = delete;
    bool granted() const { return granted_; }

private:
    Machine* m_;
    uint64_t bytes_ = 0;
    bool granted_ = false;
};

// Reads and drops a refused request's input, so that the next frame is read
// where it starts.
bool machine_skip_input(int fd, uint32_t length)
{
    uint8_t scratch[4096];
    while (length > 0) {
        uint32_t n = std::min<uint32_t>(length, sizeof scratch);
        if (wire_read(fd, scratch, n) != WireRead::complete)
            return false;
        length -= n;
    }
    return true;
}

// Sends a request's reply but for its last byte, which the caller sends
// once the request's memory is given back: a client that has its whole
// reply may count on that memory for its next request, on any connection.
bool machine_reply_but_last(int fd, const platform::IoResult& result, uint32_t out_length,
                            const uint8_t* output, uint8_t* last)
{
    uint32_t information = static_cast<uint32_t>(result.information);
    uint32_t n = NT_ERROR(result.status) ? 0 : std::min(information, out_length);
    uint8_t reply[WIRE_REPLY_HEADER];
    wire_put_u32(reply, static_cast<uint32_t>(result.status));
    wire_put_u32(reply + 4, information);
    wire_put_u32(reply + 8, n);
    if (n == 0) {
        *last = reply[sizeof reply - 1];
        return wire_write(fd, reply, sizeof reply - 1);
    }
    *last = output[n - 1];
    return wire_write(fd, reply, sizeof reply) && wire_write(fd, output, n - 1);
}

// One request after another on an open handle, until the stream ends, a
// frame asks for too much, or a reply cannot be sent. A request whose
// buffers pass the machine's cap, or cannot be allocated, is answered with
// STATUS_INSUFFICIENT_RESOURCES without reaching the driver.
void machine_serve_requests(Machine* m, int fd, HANDLE handle)
{
    MachineBuffer in;
    MachineBuffer out;
    for (;;) {
        uint8_t header[WIRE_REQUEST_HEADER];
        if (wire_read(fd, header, sizeof header) != WireRead::complete)
            return;
        uint32_t code = wire_get_u32(header);
        uint32_t in_length = wire_get_u32(header + 4);
        uint32_t out_length = wire_get_u32(header + 8);
        if (in_length > WIRE_MAX_BUFFER || out_length > WIRE_MAX_BUFFER)
            return;
        bool answered;
        uint8_t last = 0;
        {
            MachineRequestCharge charge(m, in_length, out_length);
            platform::IoResult result{STATUS_INSUFFICIENT_RESOURCES, 0};
            bool read;
            if (charge.granted() && machine_buffer_reserve(&in, in_length) &&
                machine_buffer_reserve(&out, out_length)) {
                read = wire_read(fd, in.bytes.get(), in_length) == WireRead::complete;
                // Zeros, so that bytes a driver claims without writing them
                // are no other request's.
                if (read && out_length != 0)
                    std::memset(out.bytes.get(), 0, out_length);
                if (read)
                    result = platform::io_device_control(
                        handle, code, in_length != 0 ? in.bytes.get() : nullptr, in_length,
                        out_length != 0 ? out.bytes.get() : nullptr, out_length);
            } else {
                read = machine_skip_input(fd, in_length);
            }
            answered = read &&
                       machine_reply_but_last(fd, result, out_length, out.bytes.get(), &last);
            // Freed before the charge is given back, so that the cap holds.
            for (MachineBuffer* buffer : {&in, &out})
                if (buffer->size > machine_kept_buffer)
                    *buffer = MachineBuffer{};
        }
        if (!answered || !wire_write(fd, &last, 1))
            return;
    }
}

void machine_device_connection(Machine* m, int fd, const std::u16string& link, uint32_t uid)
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
    if (sent) {
        try {
            machine_serve_requests(m, fd, handle);
        } catch (const std::bad_alloc&) {
            // The connection ends; its handle is closed all the same.
        }
    }
    ZwClose(handle);
}

// The stack's verdict, and in *rule the number of the rule that decided it
// (FILTER_NO_RULE when none did, the hook was not called or the stack
// dropped the packet as malformed). The hook's caller is raised here, so
// that the processor that judged is still this thread's when the deciding
// rule is read from it.
uint8_t machine_judge(const uint8_t* bytes, size_t length, ULONG recv_if, ULONG send_if,
                      uint32_t* rule)
{
    KIRQL old_irql = KfRaiseIrql(DISPATCH_LEVEL);
    filter_forget_deciding_rule();
    platform::IpVerdict verdict = platform::ip_stack_judge(bytes, length, recv_if, send_if);
    ULONG decided = filter_deciding_rule();
    KfLowerIrql(old_irql);
    *rule = decided == FILTER_NOT_JUDGED ? FILTER_NO_RULE : decided;
    switch (verdict) {
    case platform::IpVerdict::forward: return WIRE_VERDICT_FORWARD;
    case platform::IpVerdict::drop: return WIRE_VERDICT_DROP;
    case platform::IpVerdict::malformed: break;
    }
    return WIRE_VERDICT_MALFORMED;
}

void machine_ipstack_connection(int fd)
{
    MachineBuffer packet;
    for (;;) {
        uint8_t header[WIRE_PACKET_HEADER];
        if (wire_read(fd, header, sizeof header) != WireRead::complete)
            return;
        uint32_t recv_if = wire_get_u32(header);
        uint32_t send_if = wire_get_u32(header + 4);
        uint32_t length = wire_get_u32(header + 8);
        uint64_t time = wire_get_u64(header + 12);
        bool with_rule = (length & WIRE_PACKET_WANT_RULE) != 0;
        length &= ~WIRE_PACKET_WANT_RULE;
        if (length > WIRE_MAX_PACKET || (time != 0 && !clock_time_writable(time)))
            return;
        // No memory for the packet: the connection ends, as it would for a
        // frame it cannot take.
        if (!machine_buffer_reserve(&packet, length) ||
            wire_read(fd, packet.bytes.get(), length) != WireRead::complete)
            return;
        if (time != 0)
            platform::clock_set(static_cast<int64_t>(time));
        uint8_t answer[WIRE_VERDICT_WITH_RULE];
        uint32_t rule = 0;
        answer[0] = machine_judge(packet.bytes.get(), length, recv_if, send_if, &rule);
        wire_put_u32(answer + 1, rule);
        if (!wire_write(fd, answer, with_rule ? WIRE_VERDICT_WITH_RULE : 1))
            return;
    }
}

// Requests one after another, each answered with the whole document
// taken afresh, until the stream ends; an unknown request is answered as
// one and ends the connection.
void machine_status_connection(Machine* m, int fd)
{
    for (;;) {
        uint8_t request[4];
        if (wire_read(fd, request, sizeof request) != WireRead::complete)
            return;
        uint8_t header[WIRE_STATUS_REPLY_HEADER];
        if (wire_get_u32(request) != WIRE_STATUS_REQUEST) {
            wire_put_u32(header, WIRE_STATUS_UNKNOWN_REQUEST);
            wire_put_u32(header + 4, 0);
            wire_write(fd, header, sizeof header);
            return;
        }
        std::vector<uint8_t> document = wire_status_document(machine_status(m));
        wire_put_u32(header, WIRE_STATUS_OK);
        wire_put_u32(header + 4, static_cast<uint32_t>(document.size()));
        if (!wire_write(fd, header, sizeof header) ||
            !wire_write(fd, document.data(), document.size()))
            return;
    }
}

}  // namespace

bool machine_trace(const uint8_t* bytes, size_t length, uint32_t recv_if, uint32_t send_if,
                   std::vector<FilterTraceStep>* steps, bool* forwarded)
{
    // What the stack hands the hook (platform::ip_stack_judge): none of a
    // malformed packet, else the bytes up to the total length.
    size_t header = length >= 1 ? static_cast<size_t>(bytes[0] & 0x0F) * 4 : 0;
    size_t total = length >= 4 ? (static_cast<size_t>(bytes[2]) << 8) | bytes[3] : 0;
    if (length < 20 || (bytes[0] >> 4) != 4 || header < 20 || header > length || total < header ||
        platform::ipfilter_hook() == nullptr)
        return false;
    size_t kept = std::min(length, total);
    std::vector<uint8_t> packet(bytes, bytes + kept);
    for (;;) {
        PF_FORWARD_ACTION result = PF_FORWARD;
        KIRQL old_irql = KfRaiseIrql(DISPATCH_LEVEL);
        ULONG made = filter_trace_packet(packet.data(), packet.data() + header,
                                         static_cast<unsigned>(kept - header), recv_if, send_if,
                                         steps->data(), static_cast<ULONG>(steps->size()), &result);
        KfLowerIrql(old_irql);
        if (made <= steps->size()) {
            steps->resize(made);
            *forwarded = result == PF_FORWARD;
            return true;
        }
        steps->resize(made);
    }
}

namespace {

void machine_connection_main(Machine* m, MachineConnection* c)
{
    // An allocation that fails on this thread ends this connection only.
    try {
        if (c->device)
            machine_device_connection(m, c->fd, c->link, c->uid);
        else if (c->status)
            machine_status_connection(m, c->fd);
        else
            machine_ipstack_connection(c->fd);
    } catch (const std::bad_alloc&) {
    }
    c->finished.store(true);
    machine_wake(m);
}

// Gives the connection a thread of its own. Without memory or a thread for
// it the connection is closed at once, and the machine serves on.
void machine_attach(Machine* m, int fd, const std::u16string* link, uint32_t uid,
                    bool status = false)
{
    std::lock_guard<std::mutex> held(m->lock);
    if (m->stopping) {
        ::close(fd);
        return;
    }
    try {
        // Every allocation comes before the thread: once it runs, nothing
        // may fail.
        std::list<std::unique_ptr<MachineConnection>> node;
        node.push_back(std::make_unique<MachineConnection>());
        MachineConnection* c = node.back().get();
        c->fd = fd;
        if (link != nullptr) {
            c->device = true;
            c->link = *link;
            c->uid = uid;
        }
        c->status = status;
        c->thread = std::thread([m, c] { machine_connection_main(m, c); });
        m->connections.splice(m->connections.end(), node);
    } catch (const std::bad_alloc&) {
        ::close(fd);
    } catch (const std::system_error&) {
        ::close(fd);
    }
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

// False when the process is out of descriptors: the connection waits in
// the listener's queue until one is free.
bool machine_accept(Machine* m, int listen_fd, const std::u16string* link, bool status = false)
{
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return errno != EMFILE && errno != ENFILE;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != 0 && peer.uid != m->own_uid)) {
        ::close(fd);
        return true;
    }
    if (link != nullptr)
        machine_attach_device(m, fd, *link, peer.uid);
    else if (status)
        machine_attach(m, fd, nullptr, 0, true);
    else
        machine_attach_ipstack(m, fd);
    return true;
}

// --- The end -----------------------------------------------------------------

// Frees the machine and what it holds besides the driver and the
// connections: the observer, every socket file and the root's lock.
void machine_release(Machine* m)
{
    if (m->sockets)
        platform::io_set_link_observer(nullptr);
    if (m->sockets)
        platform::file_set_write_observer(nullptr);
    machine_close_listener(&m->ipstack, true);
    machine_close_listener(&m->status, true);
    for (auto& [link, listener] : m->devices)
        machine_close_listener(&listener, true);
    for (int fd : m->retired)
        ::close(fd);
    if (m->wake_fd >= 0)
        ::close(m->wake_fd);
    if (m->dosdevices_fd >= 0)
        ::close(m->dosdevices_fd);
    if (m->root_fd >= 0)
        ::close(m->root_fd);
    delete m;
}

}  // namespace

std::vector<WireStatusSection> machine_status(Machine* m)
{
    std::vector<WireStatusSection> sections;
    PacketFilterExtensionPtr hook = platform::ipfilter_hook();
    std::string owner = hook == nullptr          ? "none"
                        : hook == &filter_packet ? "korvel (filter_packet)"
                                                 : "another routine than korvel's";
    sections.push_back(
        {"hook",
         {{"ip filter driver", platform::io_device_exists(u"\\Device\\IPFILTERDRIVER")},
          {"installed", hook != nullptr},
          {"owner", owner}}});

    // The service runs from the driver's entry until a stop code or the
    // unload stops it; nothing but a new load starts it again.
    LogQueueState log = log_queue_state();
    bool running = log.queue && log.writer && !log.stopped;
    WireStatusSection log_section{"log", {{"running", running}}};
    if (!running)
        log_section.fields.push_back(
            {"note", std::string("packet log lines are discarded until the driver is loaded "
                                 "again")});
    log_section.fields.push_back({"lines written", m->log_lines.load()});
    log_section.fields.push_back({"skip lines", m->log_skip_lines.load()});
    log_section.fields.push_back({"lines lost", m->log_lost.load()});
    log_section.fields.push_back({"lines cut", m->log_cut.load()});
    sections.push_back(std::move(log_section));

    platform::IpStackCounters packets = platform::ip_stack_counters();
    uint64_t judged = packets.hook_forwarded + packets.hook_dropped;
    sections.push_back({"packets",
                        {{"received", packets.packets},
                         {"judged", judged},
                         {"forwarded", packets.hook_forwarded},
                         {"dropped", packets.hook_dropped},
                         {"malformed", packets.malformed},
                         {"unjudged", packets.packets - packets.malformed - judged}}});

    sections.push_back({"rules", {{"count", uint64_t{rules_count()}}}});

    std::lock_guard<std::mutex> held(m->status_lock);
    for (const MachineStatusSource& source : m->status_sources)
        source(&sections);
    return sections;
}

void machine_add_status_source(Machine* m, MachineStatusSource source)
{
    std::lock_guard<std::mutex> held(m->status_lock);
    m->status_sources.push_back(std::move(source));
}

void machine_block_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Machine* machine_boot(const MachineOptions& options, HostError* error)
{
    auto m = std::make_unique<Machine>();
    m->root = options.root;
    m->own_uid = ::geteuid();
    m->request_memory = options.request_memory;
    if (!machine_take_root(m.get(), error)) {
        machine_release(m.release());
        return nullptr;
    }
    m->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m->wake_fd < 0) {
        machine_fail(error, 1, machine_errno_text("cannot make an eventfd", errno));
        machine_release(m.release());
        return nullptr;
    }
    if (options.cpus != 0)
        platform::set_processor_count(options.cpus);
    if (options.clock_start)
        platform::clock_set(options.clock_start_ticks);

    if (options.sockets && !machine_prepare_sockets(m.get(), error)) {
        machine_release(m.release());
        return nullptr;
    }
    NTSTATUS status = platform::io_load_driver(DriverEntry, u"korvel", &m->driver);
    if (!NT_SUCCESS(status)) {
        machine_fail(error, 1,
                     "the driver did not load: " + status_text(static_cast<uint32_t>(status)));
        machine_release(m.release());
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
    machine_attach(machine, fd, &link, uid);
}

void machine_attach_ipstack(Machine* machine, int fd)
{
    machine_attach(machine, fd, nullptr, 0);
}

void machine_serve_until_signal(Machine* m, const std::function<void()>& on_report)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    int signals = ::signalfd(-1, &set, SFD_CLOEXEC);
    constexpr size_t first_device = 4;
    // Out of descriptors, a listener stays readable and its accept fails at
    // once: the loop stops watching the listeners until a connection ends
    // or a short pause has passed, and says so once until an accept works.
    using Clock = std::chrono::steady_clock;
    constexpr auto pause = std::chrono::milliseconds(100);
    bool exhausted = false;
    Clock::time_point resume{};
    for (;;) {
        int wait = -1;  // milliseconds of the pause left; -1 while the listeners are watched
        if (exhausted) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(resume - Clock::now());
            if (left.count() > 0)
                wait = static_cast<int>(left.count());
        }
        bool listening = wait < 0;
        std::vector<pollfd> fds{pollfd{signals, POLLIN, 0}, pollfd{m->wake_fd, POLLIN, 0},
                                pollfd{listening ? m->ipstack.fd : -1, POLLIN, 0},
                                pollfd{listening ? m->status.fd : -1, POLLIN, 0}};
        std::vector<std::u16string> links;
        {
            std::lock_guard<std::mutex> held(m->links_lock);
            // Between two rounds no poll watches them.
            for (int fd : m->retired)
                ::close(fd);
            m->retired.clear();
            for (const auto& [link, listener] : m->devices) {
                fds.push_back(pollfd{listening ? listener.fd : -1, POLLIN, 0});
                links.push_back(link);
            }
        }
        int ready = ::poll(fds.data(), fds.size(), wait);
        if (ready < 0 && errno != EINTR)
            break;
        if (fds[0].revents != 0) {
            signalfd_siginfo heard{};
            if (::read(signals, &heard, sizeof heard) != sizeof heard || heard.ssi_signo != SIGUSR1)
                break;
            if (on_report)
                on_report();
        }
        if ((fds[1].revents & POLLIN) != 0) {
            uint64_t count;
            ssize_t ignored = ::read(m->wake_fd, &count, sizeof count);
            (void)ignored;
            resume = Clock::now();  // a connection that ended freed its descriptor
        }
        int out_of_descriptors = 0;  // the errno that said so
        bool accepted = false;
        auto accept = [&](int fd, const std::u16string* link, bool status = false) {
            if (machine_accept(m, fd, link, status))
                accepted = true;
            else
                out_of_descriptors = errno;
        };
        if ((fds[2].revents & POLLIN) != 0)
            accept(fds[2].fd, nullptr);
        if ((fds[3].revents & POLLIN) != 0)
            accept(fds[3].fd, nullptr, true);
        for (size_t i = first_device; ready > 0 && i < fds.size(); ++i)
            if ((fds[i].revents & POLLIN) != 0)
                accept(fds[i].fd, &links[i - first_device]);
        if (out_of_descriptors != 0) {
            if (!exhausted)
                // NOLINTNEXTLINE(cert-err33-c): stderr is the serving host's only report
                std::fprintf(stderr,
                             "korvel serve: cannot accept a connection: %s; new connections "
                             "wait until a descriptor is free\n",
                             host_errno_text(out_of_descriptors).c_str());
            exhausted = true;
            resume = Clock::now() + pause;
        } else if (accepted) {
            exhausted = false;
        }
        machine_reap(m);
    }
    if (signals >= 0)
        ::close(signals);
}

bool machine_shutdown(Machine* m, std::string* leftover)
{
    // No new connection from here on; a device socket's file stays until
    // the driver deletes its link.
    machine_close_listener(&m->ipstack, true);
    machine_close_listener(&m->status, true);
    {
        std::lock_guard<std::mutex> held(m->links_lock);
        for (auto& [link, listener] : m->devices)
            machine_close_listener(&listener, false);
    }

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

    bool clean = platform::io_unload_driver_checked(m->driver, leftover);
    m->driver = nullptr;
    machine_release(m);
    return clean;
}

void machine_wait_log_queue_empty()
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        if (log_queue_empty() || std::chrono::steady_clock::now() > deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string machine_log_directory(const std::string& root)
{
    return root + "/SystemRoot/security/logs";
}
