// serve's root as another user or a careless one leaves it: a directory of
// another owner, links where directories or sockets must be, files where
// sockets must be, and the sockets a dead host left behind. Nothing outside
// the root may be touched, and nothing inside that serve did not make.
#include "host_test_support.h"

#include <sys/un.h>

#include <cstdlib>

using namespace host_test;

namespace {

constexpr uid_t other_uid = 65534;

mode_t mode_of(const fs::path& path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

bool stands_socket(const fs::path& path)
{
    return fs::symlink_status(path).type() == fs::file_type::socket;
}

// A socket file that nobody serves, as a host that died leaves one.
void make_socket_file(const fs::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
}

fs::path private_directory(const fs::path& path)
{
    fs::create_directory(path);
    ::chmod(path.c_str(), 0700);
    return path;
}

// A command that must end by itself: a host that starts where it should
// have refused is killed after a while and counts as a failure.
Ran korvel_refusing(const std::vector<std::string>& args)
{
    TempDir io;
    Ran ran;
    pid_t pid = spawn_korvel(args, io.path / "out", io.path / "err");
    ran.status = wait_korvel(pid, std::chrono::seconds(20));
    ran.out = read_text(io.path / "out");
    ran.err = read_text(io.path / "err");
    return ran;
}

// Somewhere outside the root that a followed link would reach: a directory
// of mode 0755 holding a socket and a file.
struct Target {
    fs::path dir;
    explicit Target(const fs::path& where) : dir(where)
    {
        fs::create_directory(dir);
        ::chmod(dir.c_str(), 0755);
        make_socket_file(dir / "kept");
        write_text(dir / "kept.log", "x");
    }
    void expect_untouched() const
    {
        EXPECT_EQ(mode_of(dir), 0755u);
        EXPECT_TRUE(stands_socket(dir / "kept"));
        EXPECT_EQ(read_text(dir / "kept.log"), "x");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
    }
};

// The root belongs to another user, who made it 0700 and put links in it
// to a directory of root's: root refuses it before looking inside.
TEST(ServeRootOwner, ARootOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to serve as and to become another user";
    if (std::system("which setpriv >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs setpriv";
    TempDir dir;
    ::chmod(dir.path.c_str(), 0711);
    fs::path home = dir.path / "home";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), other_uid, other_uid), 0);
    Target target(dir.path / "target");
    fs::path root = home / "kv";
    std::string as_other = "setpriv --reuid=" + std::to_string(other_uid) +
                           " --regid=" + std::to_string(other_uid) + " --clear-groups sh -c '" +
                           "mkdir -m 0700 " + root.string() + " && ln -s " + target.dir.string() +
                           " " + (root / "dosdevices").string() + " && ln -s " +
                           target.dir.string() + " " + (root / "SystemRoot").string() + "'";
    ASSERT_EQ(std::system(as_other.c_str()), 0);

    for (const char* command : {"serve", "run"}) {
        Ran ran = korvel_refusing({command, "--root", root.string()});
        EXPECT_EQ(ran.status, 2) << command;
        EXPECT_EQ(ran.err, "korvel " + std::string(command) + ": " + root.string() +
                               " belongs to uid 65534, not to this user (uid 0); use a "
                               "directory of your own\n");
    }
    target.expect_untouched();
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 2);
}

// A link where a directory or a socket must stand is never followed, and a
// file where a socket must stand is not removed: serve refuses to start,
// with one line naming the path.
TEST(ServeRootLinks, NoLinkInsideTheRootIsFollowedAndNoFileReplaced)
{
    enum Kind { link_to_directory, link_to_socket, link_to_file, regular_file };
    const struct {
        const char* path;  // inside the root
        Kind kind;
        const char* says;
    } rows[] = {
        {"dosdevices", link_to_directory, " is a symbolic link; serve follows none inside"},
        {"SystemRoot", link_to_directory, " is a symbolic link; serve follows none inside"},
        {"SystemRoot/security", link_to_directory, " is a symbolic link;"},
        {"SystemRoot/security/logs", link_to_directory, " is a symbolic link;"},
        {"SystemRoot/security/logs/korvel20040307.log", link_to_file, " is a symbolic link;"},
        {"ipstack", link_to_socket, " is a symbolic link;"},
        {"dosdevices/kor_vel", link_to_socket, " is a symbolic link;"},
        {"ipstack", regular_file,
         " is a regular file, not a socket; serve replaces only sockets of its own"},
        {"dosdevices/kor_vel", regular_file, " is a regular file, not a socket;"},
        {"dosdevices", regular_file, " is a regular file, not a directory"},
        {"SystemRoot/security/logs", regular_file, " is a regular file, not a directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        TempDir dir;
        Target target(dir.path / "target");
        fs::path root = private_directory(dir.path / "root");
        fs::path at = root / row.path;
        fs::create_directories(at.parent_path());
        switch (row.kind) {
        case link_to_directory: fs::create_directory_symlink(target.dir, at); break;
        case link_to_socket: fs::create_symlink(target.dir / "kept", at); break;
        case link_to_file: fs::create_symlink(target.dir / "kept.log", at); break;
        case regular_file: write_text(at, "x"); break;
        }
        Ran ran = korvel_refusing({"serve", "--root", root.string()});
        EXPECT_EQ(ran.status, 2);
        EXPECT_EQ(ran.err.rfind("korvel serve: " + at.string() + row.says, 0), 0u) << ran.err;
        EXPECT_EQ(lines_of(ran.err).size(), 1u) << ran.err;
        target.expect_untouched();
        if (row.kind == regular_file)
            EXPECT_EQ(read_text(at), "x");
        else
            EXPECT_EQ(fs::symlink_status(at).type(), fs::file_type::symlink);
        EXPECT_FALSE(stands_socket(root / "ipstack"));
    }
}

// The sockets a host that died left under serve's own names are cleared;
// a socket of another name in dosdevices is not serve's, and stays.
TEST(ServeRootSockets, StaleSocketsOfItsOwnAreClearedAndOthersStay)
{
    TempDir dir;
    fs::path root = private_directory(dir.path / "root");
    fs::path dosdevices = private_directory(root / "dosdevices");
    for (const fs::path& stale : {root / "ipstack", root / ".ipstack~", dosdevices / "kor_vel",
                                  dosdevices / ".kor_vel~", dosdevices / "other"})
        make_socket_file(stale);

    pid_t pid = spawn_korvel({"serve", "--root", root.string()}, dir.path / "out",
                             dir.path / "err");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_text(dir.path / "out").find("ready on") == std::string::npos) {
        int status;
        ASSERT_NE(::waitpid(pid, &status, WNOHANG), pid) << read_text(dir.path / "err");
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "serve did not get ready";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Ran count = korvel({"ctl", "--root", root.string(), "count"});
    EXPECT_EQ(count.status, 0) << count.err;
    int fd = connect_to(root / "ipstack");
    EXPECT_GE(fd, 0);
    ::close(fd);
    EXPECT_FALSE(fs::exists(root / ".ipstack~"));
    EXPECT_FALSE(fs::exists(dosdevices / ".kor_vel~"));
    EXPECT_TRUE(stands_socket(dosdevices / "other"));

    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_korvel(pid), 0) << read_text(dir.path / "err");
    EXPECT_FALSE(fs::exists(root / "ipstack"));
    EXPECT_FALSE(fs::exists(dosdevices / "kor_vel"));
    EXPECT_TRUE(stands_socket(dosdevices / "other"));
}

}  // namespace
