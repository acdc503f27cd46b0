/*
 * Runs a private X server and window manager for tests, and decodes and compares pictures. The
 * Display constructor forks the server, reads its display number from a pipe and then tries the
 * matching Unix socket until a connection succeeds; only then is name_ set, which WindowManager
 * hands to twm and xdotool as DISPLAY. Ownership of the server process rests on pid_ alone, with
 * -1 for none, and a failed start, move assignment and destruction all end it through stop(). The
 * picture functions don't depend on the server: readPng fills an Image, and compareImages reads
 * two of them through at().
 */
#include "display.h"

#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

// Only this file decodes PNGs in the tests; static functions keep the decoder
// from clashing with the one a linked library may carry.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wpedantic"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace kes::test {
namespace {

std::string xvfbProgram() {
    if (char const* path = std::getenv("PATH")) {
        std::string const dirs = path;
        // With no further colon, find gives npos and min turns it into the length, so the last
        // entry is handled like the others. For "/a:/b" the ends are 2 and 5, and start = 6 then
        // leaves the loop.
        for (std::size_t start = 0; start <= dirs.size();) {
            auto const end = std::min(dirs.find(':', start), dirs.size());
            auto const candidate = fs::path(dirs.substr(start, end - start)) / "Xvfb";
            // An empty PATH entry yields the bare name "Xvfb", which has no parent path and is
            // skipped, because execv does no PATH search.
            if (!candidate.parent_path().empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
            start = end + 1;
        }
    }
    return "/usr/bin/Xvfb";
}

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    // The server writes through a copy of this descriptor and shares its file offset, which
    // therefore stands at the end of the output until it is rewound.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

bool acceptsClients(std::string const& number) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string const socketPath = "/tmp/.X11-unix/X" + number;
    // Copying one byte less than the array holds keeps the final zero from the initialiser, so the
    // path is always terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool const connected = ::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

} // namespace

Display::Display() {
    std::string const program = xvfbProgram();
    std::string const screen =
        std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24";
    std::vector<std::string> arguments = {program, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"};
    std::vector<char*> argv;
    // These pointers refer into the strings of arguments, which must stay unchanged until execv.
    // Building the list before the fork leaves the child with only system calls to make.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("Xvfb: pipe failed");
    // The server's own messages, kept to explain a failed start.
    char logName[] = "/tmp/kestrane-xvfb-XXXXXX";
    int const log = mkostemp(logName, O_CLOEXEC);
    // Unlinking at once means no file is left behind however the test ends; the data stays
    // readable through the open descriptor.
    if (log >= 0) unlink(logName);
    int const null = open("/dev/null", O_RDWR | O_CLOEXEC);

    pid_ = fork();
    if (pid_ == 0) {
        dup2(null, 0);
        dup2(log >= 0 ? log : null, 1);
        dup2(log >= 0 ? log : null, 2);
        // This copy comes after the others because descriptor 3 may be log or null in the child,
        // and would be overwritten before its use.
        dup2(ready[1], 3);  // dup2 clears close-on-exec: Xvfb writes its display number here
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While the parent held a write end, a server that died would never produce end of file on the
    // pipe, and the loop below would wait out its full 30 s.
    close(ready[1]);
    close(null);
    // A constructor that throws gets no destructor call, so the child has to be ended and reaped
    // here. After a failed fork pid_ is negative and stop() returns at once.
    auto const fail = [&](std::string const& what) {
        close(ready[0]);
        std::string const output = log >= 0 ? readAll(log) : std::string();
        if (log >= 0) close(log);
        stop();
        throw std::runtime_error("Xvfb: " + what + (output.empty() ? "" : ":\n" + output));
    };
    if (pid_ < 0) fail("fork failed");

    std::string number;
    auto const deadline = Clock::now() + std::chrono::seconds(30);
    // The number may arrive in pieces, so only the newline marks it complete: "1" followed by
    // "2\n" must give 12, not 1.
    while (number.empty() || number.back() != '\n') {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) fail("no display number after 30 s");
        pollfd descriptor{ready[0], POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(left)) < 0 && errno != EINTR) fail("poll failed");
        // After a timeout or an interrupted poll revents is still 0, and the loop goes round to
        // recompute the time left. A hang-up passes on to read, which returns 0 once the pipe is
        // drained, as when execv failed and the child exited with 127.
        if (!(descriptor.revents & (POLLIN | POLLHUP))) continue;
        char buffer[32];
        ssize_t const n = read(ready[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("ended before accepting clients");
        number.append(buffer, static_cast<std::size_t>(n));
    }
    close(ready[0]);
    number.pop_back();
    // The number is written once the server listens; make sure a client gets through.
    while (!acceptsClients(number)) {
        // The deadline is the one set before the first loop, so both waits together share the 30
        // s.
        if (Clock::now() > deadline) fail("display :" + number + " refuses clients");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (log >= 0) close(log);
    name_ = ":" + number;
}

Display::Display(Display&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), name_(std::move(other.name_)) {}

Display& Display::operator=(Display&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        name_ = std::move(other.name_);
    }
    return *this;
}

Display::~Display() { stop(); }

void Display::stop() noexcept {
    // Beyond marking "no server", this guard matters because kill with 0 or -1 would signal a
    // whole process group or every process it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto const deadline = Clock::now() + std::chrono::seconds(5);
    int raw = 0;
    // Zero means the child is still running; its pid, once reaped, or an error ends the loop.
    // After 5 s SIGKILL follows, and the blocking wait is repeated if a signal interrupts it.
    while (waitpid(pid_, &raw, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {}
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

WindowManager::WindowManager(Display const& display) {
    // Its default font alias "variable" is missing without the 75 and 100 dpi
    // font packages, and twm then refuses to start; "fixed" comes with the X server.
    writeFile(folder_ / "twmrc", "NoTitle\nRandomPlacement\nTitleFont \"fixed\"\nResizeFont \"fixed\"\n"
                                 "MenuFont \"fixed\"\nIconFont \"fixed\"\nIconManagerFont \"fixed\"\n"
                                 "\"F4\" = m : window : f.delete\n");
    auto const start = [&] {
        twm_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/twm", "-f", (folder_ / "twmrc").string()},
                                       EnvChanges{{"DISPLAY", display.name()}, {"LC_ALL", "C"}}, folder_ / "out",
                                       folder_ / "err");
    };
    start();
    // Its icon manager exists once it redirects the windows of the display.
    auto const deadline = Clock::now() + std::chrono::seconds(20);
    while (runProcess({"/usr/bin/xdotool", "search", "--name", "^TWM Icon Manager$"}, {{"DISPLAY", display.name()}})
               .status != 0) {
        // Restarting twm doesn't extend the deadline, so a twm that keeps exiting still ends in
        // this exception with its error output.
        if (Clock::now() > deadline) throw std::runtime_error("twm did not start: " + readFile(folder_ / "err"));
        // A server of the same number that another process is stopping can
        // still hold the display's abstract socket for a moment: try again.
        if (!twm_->running()) start();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

Pixel Image::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) throw std::out_of_range("pixel outside the image");
    // Four bytes per pixel, row after row: in an image 10 wide, (3, 2) starts at byte (2 * 10 + 3)
    // * 4 = 92. The casts come before the multiplication so that it isn't done in int.
    auto const* p = &rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4];
    return {p[0], p[1], p[2], p[3]};
}

Image readPng(fs::path const& file) {
    std::string const bytes = readFile(file);
    if (bytes.empty()) throw std::runtime_error("no PNG at " + file.string());
    int width = 0, height = 0, channels = 0;
    // The final 4 asks for RGBA whatever the file stores, so the copy below uses 4 bytes per pixel
    // and ignores channels, which reports the file's own count.
    stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<stbi_uc const*>(bytes.data()),
                                            static_cast<int>(bytes.size()), &width, &height, &channels, 4);
    if (!pixels) throw std::runtime_error(file.string() + ": " + stbi_failure_reason());
    Image image{width, height, {}};
    image.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    stbi_image_free(pixels);
    return image;
}

// block must be at least 1, as both outer loops advance by it. Alpha is ignored.
ImageDifference compareImages(Image const& a, Image const& b, int block) {
    if (a.width != b.width || a.height != b.height)
        throw std::invalid_argument("images of different sizes: " + std::to_string(a.width) + "x" +
                                    std::to_string(a.height) + " and " + std::to_string(b.width) + "x" +
                                    std::to_string(b.height));
    ImageDifference result;
    double total = 0;
    int blocks = 0;
    for (int y0 = 0; y0 < a.height; y0 += block) {
        for (int x0 = 0; x0 < a.width; x0 += block) {
            double sumA[3] = {}, sumB[3] = {};
            int count = 0;
            // Blocks at the right and bottom edges are cut short: a width of 20 with block 16
            // gives columns of 16 and 4 pixels. Dividing by count keeps their averages right,
            // though each weighs as much as a full block in the mean.
            for (int y = y0; y < std::min(y0 + block, a.height); ++y) {
                for (int x = x0; x < std::min(x0 + block, a.width); ++x) {
                    auto const pa = a.at(x, y), pb = b.at(x, y);
                    for (int c = 0; c < 3; ++c) {
                        sumA[c] += pa[c];
                        sumB[c] += pb[c];
                    }
                    ++count;
                }
            }
            double blockDifference = 0;
            // The difference is taken between sums, so opposite changes inside a block cancel out.
            // If red alone differs by 30 throughout a block, the result is 30 / 3 = 10; with one
            // other, identical block, worst is 10 and mean is 5.
            for (int c = 0; c < 3; ++c) blockDifference += std::abs(sumA[c] - sumB[c]) / count;
            blockDifference /= 3;
            total += blockDifference;
            result.worst = std::max(result.worst, blockDifference);
            ++blocks;
        }
    }
    // Images without pixels have no blocks and count as equal instead of dividing by zero.
    result.mean = blocks ? total / blocks : 0;
    return result;
}

int colourDistance(Pixel const& a, Pixel const& b) {
    int distance = 0;
    // The largest channel decides, not the sum: (10, 200, 30) and (15, 190, 30) differ by 5, 10
    // and 0, which gives 10.
    for (int c = 0; c < 3; ++c) distance = std::max(distance, std::abs(a[c] - b[c]));
    return distance;
}

} // namespace kes::test
