// kestrane_service: the local update service. Options, signals and start-up;
// the routes live in their own source files (releases.cpp, statistics_routes.cpp), the
// handling of connections and its bounds in connections.cpp.
#include "config.h"
#include "connections.h"
#include "log.h"
#include "pace.h"
#include "releases.h"
#include "statistics_routes.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace kes::service {
namespace {

constexpr char usage[] =
    "kestrane_service --root DOSSIER [--address 127.0.0.1] [--port 8080] [--log FICHIER] [--data DOSSIER] [--database postgresql://…] [--rate Mio/s]";

[[noreturn]] void fail(std::string const& message) { throw std::runtime_error(message); }

// The five-character cap keeps std::stoi far from overflow, and the digit test rules out signs and
// spaces. "65536" passes both and is refused by the comparison, while "0" is accepted.
int port(std::string const& text) {
    bool valid = !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
    if (!valid || std::stoi(text) > 65535) fail("Port invalide : " + text);
    return std::stoi(text);
}

// Mebibytes per second, decimals allowed ("2.5"), above 0 and at most 100000.
std::uint64_t rate(std::string const& text) {
    // Digits with at most one point, never at either end, so std::stod consumes the whole text and
    // forms such as "1e5", "-2" or "nan" don't reach it.
    bool valid = !text.empty() && text.size() <= 12 && text.find_first_not_of("0123456789.") == std::string::npos &&
                 text.find('.') == text.rfind('.') && text.front() != '.' && text.back() != '.';
    // Malformed text becomes 0 and so fails the same range test as a real zero. A valid "2.5"
    // leaves this function as 2621440 bytes per second.
    double const value = valid ? std::stod(text) : 0;
    if (!(value > 0 && value <= 100000)) fail("Débit invalide : " + text);
    return static_cast<std::uint64_t>(value * 1024 * 1024);
}

// Returns false when only the usage was asked for.
bool parse(std::vector<std::string> const& arguments, ServiceConfig& config) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        auto const& argument = arguments[i];
        // Taking a value advances the loop's own index, so the next pass starts after it. The
        // value is taken as it stands, even when it looks like an option, and an option given
        // twice keeps its last value.
        auto value = [&]() -> std::string const& {
            if (i + 1 >= arguments.size()) fail("Valeur manquante : " + argument);
            return arguments[++i];
        };
        if (argument == "--root") config.root = value();
        else if (argument == "--address") config.address = value();
        else if (argument == "--port") config.port = port(value());
        else if (argument == "--log") config.log = value();
        else if (argument == "--data") config.data = value();
        else if (argument == "--database") config.database = value();
        else if (argument == "--rate") config.rate = rate(value());
        else if (argument == "--help") return false;
        else fail("Option inconnue : " + argument);
    }
    if (config.root.empty()) fail("Option requise : --root");
    if (!config.database.empty() && !config.database.starts_with("postgresql://") &&
        !config.database.starts_with("postgres://"))
        fail("Base de données invalide (postgresql://… attendu) : " + config.database);
    // Made absolute once here, so the paths built from the root don't depend on the working
    // directory later on.
    config.root = fs::absolute(config.root);
    if (!fs::is_directory(config.root)) fail("Dossier introuvable : " + config.root.string());
    return true;
}

int serve(ServiceConfig const& config) {
    // Blocked before any thread exists, so every worker inherits the mask and
    // the signals reach only sigwait below.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // Writing to a connection that the client has closed would otherwise end the whole process;
    // ignored, the signal gives way to an error from the write.
    signal(SIGPIPE, SIG_IGN);

    setPace(config.rate);
    ConnectionServer server;
    registerReleaseRoutes(server, config);
    registerStatisticsRoutes(server, config);
    installRequestLog(server, config.log);

    // Binding happens on the main thread, before the listener exists: a failure can simply throw,
    // whereas unwinding past a joinable std::thread would terminate the process.
    int const bound = server.bind(config.address, config.port);
    if (bound <= 0) fail("Écoute impossible : " + config.address + ":" + std::to_string(config.port));
    // An IPv6 address needs brackets in a URL, to keep its colons apart from the port's: "::1" is
    // printed as "[::1]".
    auto const host = config.address.find(':') == std::string::npos ? config.address : "[" + config.address + "]";
    std::cout << "http://" << host << ':' << bound << basePath << std::endl;

    std::atomic<bool> stopping{false};
    // A plain bool is enough: the listener writes it, and the main thread reads it only after
    // join.
    bool listened = true;
    std::thread listener([&] {
        listened = server.run();
        // A server that ends by itself wakes the main thread like a signal would.
        if (!stopping) ::kill(::getpid(), SIGTERM);
    });
    int received = 0;
    sigwait(&stops, &received);
    // Set before stop(), so that a listener returning because of it doesn't send another SIGTERM.
    // If the listener ended first, its signal is blocked in every thread and stays pending until
    // sigwait takes it.
    stopping = true;
    server.stop();
    listener.join();
    return listened ? 0 : 1;
}

} // namespace
} // namespace kes::service

int main(int argc, char** argv) {
    try {
        kes::service::ServiceConfig config;
        // Exceptions from option parsing and from start-up on this thread all end in the handler
        // below, as one line on standard error and exit status 1.
        if (!kes::service::parse(std::vector<std::string>(argv, argv + argc), config)) {
            std::cout << kes::service::usage << '\n';
            return 0;
        }
        return kes::service::serve(config);
    } catch (std::exception const& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
}
