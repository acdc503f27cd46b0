/*
 * Runs the publishing tool and the update service as separate processes on one shared root folder.
 * publish() writes a release into the root and reads the manifest back from disk, so it works
 * before or after start(). start() must come before child(), url or port are used.
 */
#include "service_fixture.h"

#include "manifest_builder.h"

#include <stdexcept>

namespace fs = std::filesystem;

namespace kes::test {

ProcessResult publishFolder(fs::path const& root, fs::path const& source, std::string const& commit,
                            std::vector<std::string> const& options) {
    std::vector<std::string> arguments = {KES_PUBLISH, "--root", root.string(), "--source", source.string(),
                                          "--commit", commit};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return runProcess(arguments);
}

ProcessResult runPublisher(std::vector<std::string> const& arguments) {
    std::vector<std::string> command = {KES_PUBLISH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runProcess(command);
}

Service::Service() {
    fs::create_directories(root / "current");
    fs::create_directories(root / "objects");
}

void Service::start(std::vector<std::string> const& options) {
    std::vector<std::string> arguments = {KES_SERVICE, "--root", root.string(), "--port", "0"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    // Returns once the address line has been read. On a second start() the new process is up
    // before the assignment destroys, and so kills, the previous one.
    process_ = std::make_unique<ListeningProcess>(arguments, dir.path());
    url = process_->url();
    port = process_->port();
}

updates::Json Service::publish(fs::path const& source, updates::Component component) {
    bool const launcher = component == updates::Component::launcher;
    auto const result = publishFolder(root, source, releaseCommit, {"--component", launcher ? "launcher" : "game"});
    // A refusal becomes an exception here, whereas publishFolder() hands the status to its caller
    // to inspect.
    if (result.status != 0) throw std::runtime_error("kestrane_publish refused " + source.string() + ": " + result.err);
    return updates::Json::parse(readFile(root / manifestPath(component)));
}

} // namespace kes::test
