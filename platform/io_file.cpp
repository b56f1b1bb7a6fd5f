// io_file.cpp: files under \SystemRoot.
//
// Files under \SystemRoot, which names a host directory. Names are resolved
// one component at a time from a descriptor of that directory, without
// following links, so no name can reach outside it. Share access is kept per
// host file, as the file system keeps it per file on NT.
#include "platform/harness/harness.h"
#include "platform/internal/internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::detail::decode_utf16;

// What ZwCreateFile reports in IO_STATUS_BLOCK.Information.
constexpr ULONG_PTR FILE_SUPERSEDED = 0;
constexpr ULONG_PTR FILE_OPENED = 1;
constexpr ULONG_PTR FILE_CREATED = 2;
constexpr ULONG_PTR FILE_OVERWRITTEN = 3;
constexpr ULONG_PTR FILE_EXISTS = 4;
constexpr ULONG_PTR FILE_DOES_NOT_EXIST = 5;

constexpr NTSTATUS STATUS_DISK_FULL_ = static_cast<NTSTATUS>(0xC000007FL);

constexpr ULONG FILE_EXECUTE_ = 0x0020;
constexpr ACCESS_MASK FILE_ALL_RIGHTS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF;

// The I/O manager's special offsets: the end of the file, and the handle's
// current position.
constexpr int64_t WRITE_TO_END_OF_FILE = -1;  // 0xFFFFFFFF:0xFFFFFFFF
constexpr int64_t USE_FILE_POINTER_POSITION = 0xFFFFFFFEll -
                                              0x100000000ll;  // 0xFFFFFFFF:0xFFFFFFFE

struct ShareRecord {
    unsigned open_count = 0;
    unsigned readers = 0, writers = 0, deleters = 0;
    unsigned shared_read = 0, shared_write = 0, shared_delete = 0;
};

struct ShareUse {
    bool read = false, write = false, erase = false;
    bool share_read = false, share_write = false, share_delete = false;
    bool counted() const { return read || write || erase; }
};

struct FileState {
    std::mutex lock;
    std::string root;
    int root_fd = -1;  // when set, \SystemRoot is this directory, whatever root names now
    std::u16string fail_piece;
    NTSTATUS fail_status = STATUS_SUCCESS;
    std::map<std::pair<dev_t, ino_t>, ShareRecord> shares;
};

// The observer of writes has a lock of its own, so that it is never called
// under the state's lock.
struct WriteObserverState {
    std::mutex lock;
    platform::FileWriteObserver observer;
};

WriteObserverState& write_observer()
{
    static WriteObserverState* state = new WriteObserverState;
    return *state;
}

void observe_write(const void* bytes, size_t asked, size_t written)
{
    WriteObserverState& state = write_observer();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.observer) {
        state.observer(static_cast<const uint8_t*>(bytes), asked, written);
    }
}

// Never destroyed: a file object may be closed while the process exits.
FileState& files()
{
    static FileState* state = new FileState;
    return *state;
}

struct FileObject : platform::detail::KernelObject {
    int fd = -1;
    std::pair<dev_t, ino_t> key{};
    ShareUse share;
    std::mutex lock;  // position and fd
    int64_t position = 0;

    const char* kind() const override { return "File"; }
    void on_last_close() override { close_file(); }
    ~FileObject() override { close_file(); }

    void close_file()
    {
        std::lock_guard<std::mutex> guard(lock);
        if (fd < 0) {
            return;
        }
        ::close(fd);
        fd = -1;
        if (!share.counted()) {
            return;
        }
        FileState& state = files();
        std::lock_guard<std::mutex> share_guard(state.lock);
        auto it = state.shares.find(key);
        if (it == state.shares.end()) {
            return;
        }
        ShareRecord& r = it->second;
        --r.open_count;
        r.readers -= share.read;
        r.writers -= share.write;
        r.deleters -= share.erase;
        r.shared_read -= share.share_read;
        r.shared_write -= share.share_write;
        r.shared_delete -= share.share_delete;
        if (r.open_count == 0) {
            state.shares.erase(it);
        }
    }
};

// Upper-casing for name comparison: full Unicode where the host has a
// UTF-8 locale, ASCII otherwise.
char32_t fold(char32_t c)
{
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 != static_cast<locale_t>(0)) {
        return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
    }
    return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
}

// Host names that are not UTF-8 give nullopt: no NT name matches them.
std::optional<std::u32string> decode_utf8(const std::string& s)
{
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) {
            return std::nullopt;
        }
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (size_t k = 1; k < n; ++k) {
            auto cont = static_cast<unsigned char>(s[i + k]);
            if ((cont >> 6) != 2) {
                return std::nullopt;
            }
            c = (c << 6) | (cont & 0x3F);
        }
        out += c;
        i += n;
    }
    return out;
}

bool equal_folded(const std::u32string& a, const std::u32string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

bool contains_folded(const std::u16string& name, const std::u16string& piece)
{
    std::u32string n = decode_utf16(name), p = decode_utf16(piece);
    for (size_t i = 0; i + p.size() <= n.size(); ++i) {
        if (equal_folded(n.substr(i, p.size()), p)) {
            return true;
        }
    }
    return false;
}

// The host name of a component in the directory: the exact name if it
// exists, else (when asked) the smallest host name that matches it without
// regard to case, else the exact name for creating.
std::string host_component(int dir_fd, const std::u16string& component, bool case_insensitive)
{
    std::string exact = platform::detail::to_utf8(component);
    struct stat st {};
    if (!case_insensitive || fstatat(dir_fd, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return exact;
    }
    int scan_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scan_fd < 0) {
        return exact;
    }
    DIR* dir = fdopendir(scan_fd);
    if (dir == nullptr) {
        ::close(scan_fd);
        return exact;
    }
    std::u32string wanted = decode_utf16(component);
    std::optional<std::string> best;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        auto decoded = decode_utf8(name);
        if (decoded && equal_folded(*decoded, wanted) && (!best || name < *best)) {
            best = name;
        }
    }
    closedir(dir);
    return best ? *best : exact;
}

NTSTATUS status_from_errno(int error, bool last_component)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return last_component ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
    case ENAMETOOLONG: return STATUS_OBJECT_NAME_INVALID;
    case ELOOP:  // a link: the stand-in follows none
    case EACCES:
    case EPERM:
    case EROFS: return STATUS_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT: return STATUS_DISK_FULL_;
    case ENOMEM:
    case EMFILE:
    case ENFILE: return STATUS_INSUFFICIENT_RESOURCES;
    default: return STATUS_UNSUCCESSFUL;
    }
}

bool valid_component_char(char16_t c)
{
    if (c < 0x20) {
        return false;  // NUL and control characters
    }
    switch (c) {
    case u'/':
    case u'<':
    case u'>':
    case u':':
    case u'"':
    case u'|':
    case u'?':
    case u'*': return false;
    default: return true;
    }
}

// Splits "\SystemRoot\a\b" into {"a", "b"}; refuses anything that could
// leave the root or that NT would not take as a file name.
NTSTATUS split_name(const std::u16string& name, bool case_insensitive,
                    std::vector<std::u16string>* components)
{
    static const std::u16string root = u"SystemRoot";
    if (name.empty() || name[0] != u'\\') {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    std::vector<std::u16string> parts;
    size_t start = 1;
    for (;;) {
        size_t end = name.find(u'\\', start);
        parts.push_back(name.substr(start, end == std::u16string::npos ? end : end - start));
        if (end == std::u16string::npos) {
            break;
        }
        start = end + 1;
    }
    bool under_root = case_insensitive ? equal_folded(decode_utf16(parts[0]), decode_utf16(root))
                                       : parts[0] == root;
    if (!under_root) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    parts.erase(parts.begin());
    for (const std::u16string& part : parts) {
        if (part.empty() || part == u"." || part == u"..") {
            return STATUS_OBJECT_NAME_INVALID;
        }
        for (size_t i = 0; i < part.size(); ++i) {
            char16_t c = part[i];
            bool high = c >= 0xD800 && c <= 0xDBFF;
            bool low = c >= 0xDC00 && c <= 0xDFFF;
            if (!valid_component_char(c) || low ||
                (high && (i + 1 >= part.size() || part[i + 1] < 0xDC00 || part[i + 1] > 0xDFFF))) {
                return STATUS_OBJECT_NAME_INVALID;
            }
            if (high) {
                ++i;
            }
        }
    }
    *components = std::move(parts);
    return STATUS_SUCCESS;
}

ACCESS_MASK map_generic(ACCESS_MASK access)
{
    ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ) {
        mapped |= READ_CONTROL | SYNCHRONIZE | FILE_READ_DATA | FILE_READ_ATTRIBUTES | 0x0008;
    }
    if (access & GENERIC_WRITE) {
        mapped |= READ_CONTROL | SYNCHRONIZE | FILE_WRITE_DATA | FILE_APPEND_DATA |
                  FILE_WRITE_ATTRIBUTES | 0x0010;
    }
    if (access & GENERIC_EXECUTE) {
        mapped |= READ_CONTROL | SYNCHRONIZE | FILE_EXECUTE_ | FILE_READ_ATTRIBUTES;
    }
    if (access & GENERIC_ALL) {
        mapped |= FILE_ALL_RIGHTS;
    }
    return mapped;
}

// NT's share rule: every existing opener must share what the new one asks
// for, and the new one must share what every existing opener uses.
bool share_conflicts(const ShareRecord& r, const ShareUse& u)
{
    return (u.read && r.shared_read < r.open_count) || (u.write && r.shared_write < r.open_count) ||
           (u.erase && r.shared_delete < r.open_count) || (r.readers != 0 && !u.share_read) ||
           (r.writers != 0 && !u.share_write) || (r.deleters != 0 && !u.share_delete);
}

struct FdCloser {
    int fd = -1;
    ~FdCloser()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int release() { return std::exchange(fd, -1); }
};

// The request's own checks, before any name is looked up: its arguments,
// the failure a test arranged for the name, and what the stand-in does not
// support. The name goes to *name.
NTSTATUS check_create_request(PHANDLE FileHandle, POBJECT_ATTRIBUTES ObjectAttributes,
                              ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions,
                              PVOID EaBuffer, ULONG EaLength, std::u16string* name)
{
    if (FileHandle == nullptr || ObjectAttributes == nullptr ||
        ObjectAttributes->ObjectName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const UNICODE_STRING* object_name = ObjectAttributes->ObjectName;
    if ((object_name->Length % sizeof(WCHAR)) != 0 ||
        (object_name->Length != 0 && object_name->Buffer == nullptr)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    *name = platform::detail::to_u16(object_name);
    FileState& state = files();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (!state.fail_piece.empty() && contains_folded(*name, state.fail_piece)) {
            return state.fail_status;
        }
    }
    if (ObjectAttributes->RootDirectory != nullptr || (CreateOptions & FILE_DIRECTORY_FILE) ||
        EaBuffer != nullptr || EaLength != 0) {
        std::fprintf(stderr, "ZwCreateFile: relative names, directories and extended "
                             "attributes are not supported by the stand-in\n");
        return STATUS_NOT_SUPPORTED;
    }
    if (CreateDisposition > FILE_OVERWRITE_IF ||
        (ShareAccess & ~ULONG(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Opens \SystemRoot and walks down to the directory that holds the last
// component, following no symbolic link on the way.
NTSTATUS open_parent_directory(const std::vector<std::u16string>& components, bool case_insensitive,
                               ULONG CreateDisposition, FdCloser* dir)
{
    FileState& state = files();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.root_fd < 0 && state.root.empty()) {
            std::fprintf(stderr, "ZwCreateFile: no system root set\n");
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        dir->fd = state.root_fd >= 0
                      ? openat(state.root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                      : open(state.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (dir->fd < 0) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    if (components.empty()) {
        return CreateDisposition == FILE_CREATE ? STATUS_OBJECT_NAME_COLLISION
                                                : STATUS_FILE_IS_A_DIRECTORY;
    }
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        std::string host = host_component(dir->fd, components[i], case_insensitive);
        int next = openat(dir->fd, host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            int error = errno;
            struct stat st {};
            if (error == ENOTDIR && fstatat(dir->fd, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                error = ELOOP;
            }
            return status_from_errno(error, false);
        }
        ::close(dir->release());
        dir->fd = next;
    }
    return STATUS_SUCCESS;
}

// The host's open flags for the access granted. A disposition that
// replaces the contents needs a writable descriptor to truncate with.
int host_open_flags(ACCESS_MASK granted, bool wants_write, bool replaces)
{
    int access_flags = wants_write ? O_WRONLY : O_RDONLY;
    if (wants_write && (granted & FILE_READ_DATA)) {
        access_flags = O_RDWR;
    }
    if (wants_write && !(granted & FILE_WRITE_DATA)) {
        access_flags |= O_APPEND;  // append-only handles always write at the end
    }
    if (replaces && !wants_write) {
        access_flags = (access_flags & ~O_ACCMODE) | O_WRONLY;  // to truncate
    }
    return access_flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
}

// Opens what exists, or creates with O_EXCL, as the disposition allows; a
// file that appears or vanishes between the two attempts sends us round
// again. The result must be a regular file; *st is its status.
NTSTATUS open_leaf(int dir_fd, const std::string& leaf, int flags, ULONG CreateDisposition,
                   PIO_STATUS_BLOCK IoStatusBlock, FdCloser* file, bool* created, struct stat* st)
{
    *created = false;
    for (int attempt = 0; attempt < 8 && file->fd < 0; ++attempt) {
        bool may_open = CreateDisposition != FILE_CREATE;
        bool may_create = CreateDisposition != FILE_OPEN && CreateDisposition != FILE_OVERWRITE;
        if (may_open) {
            file->fd = openat(dir_fd, leaf.c_str(), flags);
            if (file->fd >= 0) {
                break;
            }
            int error = errno;
            if (error != ENOENT) {
                struct stat existing {};
                if (error == EISDIR ||
                    (fstatat(dir_fd, leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(existing.st_mode))) {
                    return STATUS_FILE_IS_A_DIRECTORY;
                }
                return status_from_errno(error, true);
            }
            if (!may_create) {
                IoStatusBlock->Information = FILE_DOES_NOT_EXIST;
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
        }
        file->fd = openat(dir_fd, leaf.c_str(), flags | O_CREAT | O_EXCL, 0644);
        if (file->fd >= 0) {
            *created = true;
            break;
        }
        if (errno != EEXIST) {
            return status_from_errno(errno, true);
        }
        if (!may_open) {
            IoStatusBlock->Information = FILE_EXISTS;
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    if (file->fd < 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if (fstat(file->fd, st) != 0) {
        return status_from_errno(errno, true);
    }
    if (S_ISDIR(st->st_mode)) {
        return STATUS_FILE_IS_A_DIRECTORY;
    }
    if (!S_ISREG(st->st_mode)) {
        return STATUS_ACCESS_DENIED;  // devices and pipes are not files here
    }
    int fl = fcntl(file->fd, F_GETFL);
    fcntl(file->fd, F_SETFL, fl & ~O_NONBLOCK);
    return STATUS_SUCCESS;
}

// Enters the object's use in the file's share record, unless it conflicts
// with the handles already open.
NTSTATUS take_share(const FileObject& object)
{
    if (!object.share.counted()) {
        return STATUS_SUCCESS;
    }
    FileState& state = files();
    std::lock_guard<std::mutex> guard(state.lock);
    ShareRecord& r = state.shares[object.key];
    if (share_conflicts(r, object.share)) {
        if (r.open_count == 0) {
            state.shares.erase(object.key);
        }
        return STATUS_SHARING_VIOLATION;
    }
    ++r.open_count;
    r.readers += object.share.read;
    r.writers += object.share.write;
    r.deleters += object.share.erase;
    r.shared_read += object.share.share_read;
    r.shared_write += object.share.share_write;
    r.shared_delete += object.share.share_delete;
    return STATUS_SUCCESS;
}

NTSTATUS create_file(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                     POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                     ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions,
                     PVOID EaBuffer, ULONG EaLength)
{
    std::u16string name;
    NTSTATUS status = check_create_request(FileHandle, ObjectAttributes, ShareAccess,
                                           CreateDisposition, CreateOptions, EaBuffer, EaLength,
                                           &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    bool case_insensitive = (ObjectAttributes->Attributes & OBJ_CASE_INSENSITIVE) != 0;
    std::vector<std::u16string> components;
    status = split_name(name, case_insensitive, &components);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FdCloser dir;
    status = open_parent_directory(components, case_insensitive, CreateDisposition, &dir);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::string leaf = host_component(dir.fd, components.back(), case_insensitive);

    ACCESS_MASK granted = map_generic(DesiredAccess);
    bool wants_write = (granted & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    bool replaces = CreateDisposition == FILE_SUPERSEDE || CreateDisposition == FILE_OVERWRITE ||
                    CreateDisposition == FILE_OVERWRITE_IF;
    FdCloser file;
    bool created = false;
    struct stat st {};
    status = open_leaf(dir.fd, leaf, host_open_flags(granted, wants_write, replaces),
                       CreateDisposition, IoStatusBlock, &file, &created, &st);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    auto object = std::make_shared<FileObject>();
    object->key = {st.st_dev, st.st_ino};
    object->share.read = (granted & (FILE_READ_DATA | FILE_EXECUTE_)) != 0;
    // Replacing the contents counts as writing, for the share check.
    object->share.write = wants_write || (replaces && !created);
    object->share.erase = (granted & DELETE) != 0;
    object->share.share_read = (ShareAccess & FILE_SHARE_READ) != 0;
    object->share.share_write = (ShareAccess & FILE_SHARE_WRITE) != 0;
    object->share.share_delete = (ShareAccess & FILE_SHARE_DELETE) != 0;
    status = take_share(*object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    object->fd = file.release();

    ULONG_PTR information = created ? FILE_CREATED : FILE_OPENED;
    if (replaces && !created) {
        if (ftruncate(object->fd, 0) != 0) {
            return status_from_errno(errno, true);  // the object's release undoes the share
        }
        information = CreateDisposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
    }

    HANDLE handle = platform::detail::handle_insert(object, granted);
    if (handle == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *FileHandle = handle;
    IoStatusBlock->Information = information;
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                 POBJECT_ATTRIBUTES ObjectAttributes,
                                 PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize,
                                 ULONG FileAttributes, ULONG ShareAccess, ULONG CreateDisposition,
                                 ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength)
{
    platform::detail::require_passive("ZwCreateFile");
    (void)AllocationSize;
    (void)FileAttributes;
    if (IoStatusBlock == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    IoStatusBlock->Information = 0;
    NTSTATUS status = create_file(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock,
                                  ShareAccess, CreateDisposition, CreateOptions, EaBuffer,
                                  EaLength);
    IoStatusBlock->Status = status;
    return status;
}

extern "C" NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                                ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key)
{
    platform::detail::require_passive("ZwWriteFile");
    (void)ApcContext;
    (void)Key;
    if (IoStatusBlock == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto finish = [&](NTSTATUS status, ULONG_PTR information) {
        IoStatusBlock->Status = status;
        IoStatusBlock->Information = information;
        return status;
    };
    if (Event != nullptr || ApcRoutine != nullptr) {
        std::fprintf(stderr, "ZwWriteFile: events and APCs are not supported by the stand-in\n");
        return finish(STATUS_NOT_SUPPORTED, 0);
    }
    ACCESS_MASK granted = 0;
    std::shared_ptr<platform::detail::KernelObject> object =
        platform::detail::handle_lookup(FileHandle, &granted);
    if (object == nullptr) {
        return finish(STATUS_INVALID_HANDLE, 0);
    }
    auto* file = dynamic_cast<FileObject*>(object.get());
    if (file == nullptr) {
        return finish(STATUS_OBJECT_TYPE_MISMATCH, 0);
    }
    bool append_only = !(granted & FILE_WRITE_DATA);
    if (!(granted & (FILE_WRITE_DATA | FILE_APPEND_DATA))) {
        return finish(STATUS_ACCESS_DENIED, 0);
    }
    if (Length != 0 && Buffer == nullptr) {
        return finish(STATUS_INVALID_PARAMETER, 0);
    }

    std::lock_guard<std::mutex> guard(file->lock);
    if (file->fd < 0) {
        return finish(STATUS_INVALID_HANDLE, 0);
    }
    int64_t offset = file->position;
    bool at_end = append_only;
    if (!append_only && ByteOffset != nullptr) {
        if (ByteOffset->QuadPart == WRITE_TO_END_OF_FILE) {
            at_end = true;
        } else if (ByteOffset->QuadPart != USE_FILE_POINTER_POSITION) {
            if (ByteOffset->QuadPart < 0) {
                return finish(STATUS_INVALID_PARAMETER, 0);
            }
            offset = ByteOffset->QuadPart;
        }
    }
    if (at_end && !append_only) {
        struct stat st {};
        if (fstat(file->fd, &st) != 0) {
            return finish(status_from_errno(errno, true), 0);
        }
        offset = st.st_size;
    }

    const auto* bytes = static_cast<const unsigned char*>(Buffer);
    size_t done = 0;
    while (done < Length) {
        // An append-only descriptor has O_APPEND: the kernel picks the end.
        ssize_t n = append_only ? ::write(file->fd, bytes + done, Length - done)
                                : ::pwrite(file->fd, bytes + done, Length - done,
                                           static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            NTSTATUS status = n == 0 ? STATUS_DISK_FULL_ : status_from_errno(errno, true);
            observe_write(Buffer, Length, done);
            return finish(status, done);
        }
        done += static_cast<size_t>(n);
    }
    observe_write(Buffer, Length, done);
    if (append_only) {
        off_t end = lseek(file->fd, 0, SEEK_CUR);
        file->position = end < 0 ? file->position : end;
    } else {
        file->position = offset + static_cast<int64_t>(done);
    }
    return finish(STATUS_SUCCESS, done);
}

namespace platform {

void file_set_write_observer(FileWriteObserver observer)
{
    WriteObserverState& state = write_observer();
    std::lock_guard<std::mutex> guard(state.lock);
    state.observer = std::move(observer);
}

void set_system_root(const std::string& host_dir)
{
    set_system_root_directory(-1, host_dir);
}

bool set_system_root_directory(int dir_fd, const std::string& host_dir)
{
    int copy = dir_fd >= 0 ? fcntl(dir_fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (dir_fd >= 0 && copy < 0) {
        return false;
    }
    FileState& state = files();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.root_fd >= 0) {
        ::close(state.root_fd);
    }
    state.root_fd = copy;
    state.root = host_dir;
    return true;
}

std::string system_root()
{
    FileState& state = files();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.root;
}

void file_fail_open(const std::u16string& name_piece, NTSTATUS status)
{
    FileState& state = files();
    std::lock_guard<std::mutex> guard(state.lock);
    state.fail_piece = name_piece;
    state.fail_status = status;
}

}  // namespace platform
