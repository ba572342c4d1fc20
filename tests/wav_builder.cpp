#include "wav_builder.h"

#include "convert.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sonbit::test {

void putLe16(Bytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void putLe32(Bytes& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void putText(Bytes& out, const char* text)
{
    while (*text != '\0')
        out.push_back(static_cast<std::uint8_t>(*text++));
}

void putChunk(Bytes& out, const char* id, std::uint32_t declaredSize)
{
    putText(out, id);
    putLe32(out, declaredSize);
}

Bytes wavHeader(std::uint16_t channels, std::uint16_t bitsPerSample)
{
    const auto blockAlign = static_cast<std::uint16_t>(channels * (bitsPerSample / 8));
    Bytes out;
    putChunk(out, "RIFF", 0);
    putText(out, "WAVE");
    putChunk(out, "fmt ", 16);
    putLe16(out, 1);
    putLe16(out, channels);
    putLe32(out, 22050);
    putLe32(out, 22050u * blockAlign);
    putLe16(out, blockAlign);
    putLe16(out, bitsPerSample);
    return out;
}

Bytes canonicalWav(std::uint16_t channels, std::uint16_t bitsPerSample, const Bytes& samples)
{
    Bytes out = wavHeader(channels, bitsPerSample);
    putChunk(out, "data", static_cast<std::uint32_t>(samples.size()));
    out.insert(out.end(), samples.begin(), samples.end());
    const auto riffSize = static_cast<std::uint32_t>(out.size() - 8);
    std::memcpy(&out[4], &riffSize, 4); // the test machines are little-endian
    return out;
}

FileImage imageOf(const Bytes& bytes)
{
    FileImage image;
    image.length = static_cast<std::int32_t>(bytes.size() + 1);
    image.data = std::make_unique<std::uint8_t[]>(bytes.size() + 1);
    std::memcpy(image.data.get(), bytes.data(), bytes.size());
    image.data[bytes.size()] = fillerByte;
    return image;
}

Bytes mono8(const Bytes& frames)
{
    return canonicalWav(1, 8, frames);
}

std::string readFile(const std::string& path, bool* exists)
{
    std::ifstream in(path, std::ios::binary);
    if (exists != nullptr)
        *exists = static_cast<bool>(in);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

bool fileExists(const std::string& path)
{
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sonbit-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

RunResult runSonbit(const std::string& cwd, const std::vector<std::string>& args, const RunOptions& options)
{
    // A tool that ends before reading its input must not take the test with it.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> argvText{"sonbit"};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (options.closedInput) {
            const int devNull = open("/dev/null", O_RDONLY);
            dup2(devNull, 0);
        } else {
            dup2(in[0], 0);
        }
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        if (options.addressLimit != 0) {
            const rlimit limit{options.addressLimit, options.addressLimit};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        execv(SONBIT_EXE, argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);

    // Feed standard input and drain both outputs together, so that neither
    // side can block the other.
    RunResult result;
    std::size_t fed = 0;
    int inFd = in[1];
    if (options.input.empty()) {
        close(inFd);
        inFd = -1;
    }
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen || inFd >= 0) {
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
        if (!outOpen)
            fds[0].fd = -1;
        if (!errOpen)
            fds[1].fd = -1;
        if (poll(fds, 3, -1) < 0)
            break;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0)
                continue;
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
        }
        if (inFd >= 0 && fds[2].revents != 0) {
            const ssize_t put = (fds[2].revents & POLLOUT) != 0
                                    ? write(inFd, options.input.data() + fed, options.input.size() - fed)
                                    : -1;
            if (put > 0)
                fed += static_cast<std::size_t>(put);
            if (put <= 0 || fed == options.input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string convertBytes(const Bytes& file, std::int32_t pitch, std::int32_t offset)
{
    const FileImage image = imageOf(file);
    DataRegion region;
    if (!findDataChunk(image, region))
        throw std::runtime_error("fixture has no data chunk");
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* stream = open_memstream(&buffer, &length);
    ConvertSettings settings;
    settings.pitch = pitch;
    settings.offset = offset;
    convert(image, readSampleFormat(image), region, settings, stream);
    std::string bytes(buffer, length);
    std::free(buffer);
    return bytes;
}

} // namespace sonbit::test
