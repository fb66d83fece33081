#include "platform/internal/MutexObject.h"

#include "platform/Win32Error.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km90::platform {

namespace {

constexpr const char* kDirectoryVariable = "KM90_MUTEX_DIR";
constexpr const char* kGuardFileName = ".guard";
constexpr const char* kNamePrefix = "m-";
constexpr std::size_t kMaxFileNameLength = 255;
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    ~UniqueFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return m_fd; }
    void Reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

std::string lock_directory_path()
{
    const char* pOverride = std::getenv(kDirectoryVariable);
    if (pOverride && *pOverride)
        return pOverride;
    const char* pRuntime = std::getenv("XDG_RUNTIME_DIR");
    if (pRuntime && *pRuntime)
        return std::string(pRuntime) + "/km90-mutex";
    return "/tmp/km90-mutex-" + std::to_string(::geteuid());
}

// Opens the lock directory, creating it if missing. The checks run on the
// opened descriptor (O_NOFOLLOW refuses a link), so nothing can be swapped
// in between checking and using it.
DWORD open_lock_directory(UniqueFd& dir)
{
    const std::string path = lock_directory_path();
    if (::mkdir(path.c_str(), kDirectoryMode) != 0 && errno != EEXIST)
        return Win32ErrorFromErrno(errno);
    dir.Reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.Get() < 0)
        return errno == ELOOP || errno == ENOTDIR ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno);
    struct stat info {};
    if (::fstat(dir.Get(), &info) != 0)
        return Win32ErrorFromErrno(errno);
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// Keeps [A-Za-z0-9_.-] and writes every other byte as %XX, so that distinct
// names give distinct file names and no name can leave the directory.
std::string file_name_for(const char* pName)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string fileName = kNamePrefix;
    for (const char* p = pName; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        const bool bPlain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '_' || c == '.' || c == '-';
        if (bPlain) {
            fileName += static_cast<char>(c);
        } else {
            fileName += '%';
            fileName += kHex[c >> 4];
            fileName += kHex[c & 0xF];
        }
    }
    return fileName;
}

int flock_retrying(int fd, int operation)
{
    int result;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

} // namespace

DWORD MutexObject::Open(const char* pName, std::shared_ptr<MutexObject>& pMutex, bool& bExisted)
{
    const std::string fileName = file_name_for(pName);
    if (fileName.size() > kMaxFileNameLength)
        return ERROR_FILENAME_EXCED_RANGE;

    UniqueFd dir;
    if (const DWORD error = open_lock_directory(dir); error != ERROR_SUCCESS)
        return error;

    // Every creator holds the guard exclusively while it tests and takes a
    // name, so two creators never both see a name as new. It also makes the
    // step from the test's exclusive lock to the shared one (which flock
    // does not do atomically) safe.
    UniqueFd guard(::openat(dir.Get(), kGuardFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (guard.Get() < 0 || flock_retrying(guard.Get(), LOCK_EX) != 0)
        return Win32ErrorFromErrno(errno);

    UniqueFd file(::openat(dir.Get(), fileName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (file.Get() < 0)
        return Win32ErrorFromErrno(errno);
    if (flock_retrying(file.Get(), LOCK_EX | LOCK_NB) == 0)
        bExisted = false;
    else if (errno == EWOULDBLOCK)
        bExisted = true;
    else
        return Win32ErrorFromErrno(errno);
    if (flock_retrying(file.Get(), LOCK_SH | LOCK_NB) != 0)
        return Win32ErrorFromErrno(errno);

    pMutex = std::make_shared<MutexObject>(file.Release());
    return ERROR_SUCCESS;
}

MutexObject::~MutexObject()
{
    ::close(m_fd);
}

} // namespace km90::platform
