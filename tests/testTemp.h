// What tests and benchmarks make for a while goes under $TMPDIR (/tmp where it is unset or
// empty), and is gone when they end, pass or fail: a folder of their own removed by its
// destructor, or a file without a name.
#ifndef INC_testTemp_H
#define INC_testTemp_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

// The folder temporary files go in.
inline std::string vexaTestTmpDir()
{
    const char *tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// A new folder prefix.XXXXXX under vexaTestTmpDir(), removed with all it holds when the object
// goes. Only by the process that made it: a forked child that ends through exit() runs the
// destructors of what it inherited.
class VexaScratchDir {
public:
    explicit VexaScratchDir(const std::string &prefix)
    {
        std::string name = vexaTestTmpDir() + "/" + prefix + ".XXXXXX";
        if (!mkdtemp(name.data()))
            throw std::runtime_error("cannot make a folder " + name + ": " + std::strerror(errno));
        // absolute: tests change their working directory
        path_ = std::filesystem::absolute(name);
    }
    ~VexaScratchDir()
    {
        if (getpid() != owner_)
            return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    VexaScratchDir(const VexaScratchDir &) = delete;
    VexaScratchDir &operator=(const VexaScratchDir &) = delete;

    const std::filesystem::path &path() const { return path_; }

    // Writes text to the file name in the folder; returns its path.
    std::filesystem::path write(const std::string &name, const std::string &text) const
    {
        const std::filesystem::path file = path_ / name;
        std::ofstream out(file, std::ios::binary);
        out << text;
        if (!out.flush())
            throw std::runtime_error("cannot write " + file.string());
        return file;
    }

private:
    std::filesystem::path path_;
    pid_t owner_ = getpid();
};

// A file under vexaTestTmpDir() open for update and already unlinked, gone when closed, as
// std::tmpfile() makes one (which puts it in /tmp whatever TMPDIR says).
inline std::FILE *vexaTestTmpFile()
{
    std::string name = vexaTestTmpDir() + "/vexaTmp.XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0)
        throw std::runtime_error("cannot make a file " + name + ": " + std::strerror(errno));
    unlink(name.c_str());
    std::FILE *f = fdopen(fd, "w+");
    if (!f) {
        close(fd);
        throw std::runtime_error("cannot open a temporary file");
    }
    return f;
}

// All a file holds, read from its start: what a capture through vexaTestTmpFile() received.
inline std::string vexaTestReadBack(std::FILE *f)
{
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, f))
        text.append(buf, n);
    return text;
}

#endif
